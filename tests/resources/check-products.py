#!/usr/bin/python3
"""Checks launchers that `onefile build` wrote with readers of their own: Debian's pefile
(python3-pefile) for Windows images, readelf for native ones.

  check-products.py FILE_OR_FOLDER...

Every Windows image must parse without a warning, store the checksum that pefile computes, carry
the four resources of a product (icon, group icon, version, manifest) and its payload section;
every native one must be read by `readelf -a -W` without a word on its error stream. Folders are
searched for files ending in .exe, or executables without a suffix. Prints 'check-products: N
checked' or each problem, and exits 1 on one.
"""
import os
import subprocess
import sys


def files(arguments):
    for argument in arguments:
        if os.path.isdir(argument):
            for name in sorted(os.listdir(argument)):
                path = os.path.join(argument, name)
                if os.path.isfile(path) and (name.endswith(".exe") or ("." not in name and os.access(path, os.X_OK))):
                    yield path
        else:
            yield argument


def check_pe(path, problems):
    import pefile
    pe = pefile.PE(path)
    if pe.get_warnings():
        problems.append("%s: pefile warns: %s" % (path, pe.get_warnings()))
    headers = pefile.PE(path, fast_load=True)
    if headers.OPTIONAL_HEADER.CheckSum != headers.generate_checksum():
        problems.append("%s: stored checksum %#x, pefile computes %#x"
                        % (path, headers.OPTIONAL_HEADER.CheckSum, headers.generate_checksum()))
    types = set()
    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        types = {entry.id for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
    if types != {3, 14, 16, 24}:
        problems.append("%s: resource types %s, not icon, group icon, version and manifest" % (path, sorted(types)))
    if not any(s.Name.rstrip(b"\0") == b".payload" for s in pe.sections):
        problems.append("%s: no .payload section" % path)


def check_elf(path, problems):
    result = subprocess.run(["readelf", "-a", "-W", path], capture_output=True, text=True)
    if result.returncode != 0 or result.stderr:
        problems.append("%s: readelf: %s" % (path, (result.stderr or "exit %d" % result.returncode).strip()))


def main():
    problems = []
    count = 0
    for path in files(sys.argv[1:]):
        with open(path, "rb") as f:
            head = f.read(4)
        if head[:2] == b"MZ":
            check_pe(path, problems)
        elif head == b"\x7fELF":
            check_elf(path, problems)
        else:
            problems.append("%s: neither a Windows nor an ELF executable" % path)
        count += 1
    for problem in problems:
        print(problem)
    if problems or count == 0:
        print("check-products: %d problems in %d files" % (len(problems), count))
        return 1
    print("check-products: %d checked" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
