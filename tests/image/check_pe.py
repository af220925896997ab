#!/usr/bin/python3
"""Checks a Windows product written by the image writers with Debian's pefile (python3-pefile),
which parses it independently of the tool.

  check_pe.py EXE EXPECTED.json

EXPECTED names what the product must hold: subsystem, payload (file, offset, rva), icon and
manifest files, the version numbers and texts. pefile must parse the image without a warning,
compute the checksum that the header stores, and find the four resources with those contents;
the version strings are compared as pefile decodes them and as UTF-16 in the file, with their
lengths. Prints 'check-pe: ok', or each problem and exits 1.
"""
import json
import struct
import sys

import pefile


def main():
    exe, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path, encoding='utf-8') as f:
        want = json.load(f)
    problems = []

    def check(condition, what):
        if not condition:
            problems.append(what)

    pe = pefile.PE(exe)
    data = pe.__data__
    check(pe.get_warnings() == [], f'pefile warns: {pe.get_warnings()}')
    # generate_checksum() first writes back what pefile parsed, and it writes a version string
    # beyond the Basic Multilingual Plane back changed (it keeps each unit as a character of
    # its own); a parse of the headers only leaves the file's bytes as they are.
    headers_only = pefile.PE(exe, fast_load=True)
    check(headers_only.OPTIONAL_HEADER.CheckSum == headers_only.generate_checksum(),
          f'stored checksum {headers_only.OPTIONAL_HEADER.CheckSum:#x}, pefile computes {headers_only.generate_checksum():#x}')
    check(pe.OPTIONAL_HEADER.Subsystem == want['subsystem'], f'subsystem {pe.OPTIONAL_HEADER.Subsystem}')

    # The payload's section comes last, after the resources, page-aligned in the file and image.
    names = [s.Name.rstrip(b'\0').decode('ascii', 'replace') for s in pe.sections]
    check(names[-2:] == ['.rsrc', '.payload'], f'sections {names}')
    payload = pe.sections[-1]
    with open(want['payload_file'], 'rb') as f:
        payload_bytes = f.read()
    check(payload.PointerToRawData == want['payload_offset'] and payload.PointerToRawData % 4096 == 0,
          f'payload at file offset {payload.PointerToRawData:#x}')
    check(payload.VirtualAddress == want['payload_rva'] and payload.VirtualAddress % 4096 == 0,
          f'payload at RVA {payload.VirtualAddress:#x}')
    check(payload.Misc_VirtualSize == len(payload_bytes), f'payload size {payload.Misc_VirtualSize}')
    check(payload.Characteristics == 0x40000040, f'payload characteristics {payload.Characteristics:#x}')
    check(data[payload.PointerToRawData:payload.PointerToRawData + len(payload_bytes)] == payload_bytes,
          'the payload section does not hold the payload')
    check(pe.get_data(payload.VirtualAddress, len(payload_bytes)) == payload_bytes,
          'the payload is not where its RVA maps it')
    check(pe.OPTIONAL_HEADER.SizeOfImage >= payload.VirtualAddress + len(payload_bytes),
          f'SizeOfImage {pe.OPTIONAL_HEADER.SizeOfImage:#x}')
    resource_dir = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    check(resource_dir.VirtualAddress == pe.sections[-2].VirtualAddress, 'the resource directory is not .rsrc')

    # The resources: exactly the four, id 1, language 0x409.
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    check(sorted(found) == [(3, 1, 0x409), (14, 1, 0x409), (16, 1, 0x409), (24, 1, 0x409)],
          f'resources {sorted(found)}')
    with open(want['icon'], 'rb') as f:
        icon = f.read()
    with open(want['manifest'], 'rb') as f:
        manifest = f.read()
    check(found.get((3, 1, 0x409)) == icon, 'the icon image is not the PNG')
    check(found.get((24, 1, 0x409)) == manifest, 'the manifest differs')
    group = found.get((14, 1, 0x409), b'')
    check(len(group) == 20 and struct.unpack('<HHHBBBBHHIH', group) == (0, 1, 1, 0, 0, 0, 0, 1, 32, len(icon), 1),
          f'group icon {group.hex()}')

    # The version resource.
    fixed = pe.VS_FIXEDFILEINFO[0]
    a, b, c, d = want['numbers']
    check((fixed.FileVersionMS, fixed.FileVersionLS) == ((a << 16) | b, (c << 16) | d), 'file version')
    check((fixed.ProductVersionMS, fixed.ProductVersionLS) == ((a << 16) | b, (c << 16) | d), 'product version')
    check((fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS, fixed.FileType, fixed.FileSubtype) == (0x3f, 0, 4, 1, 0),
          'fixed file info fields')
    tables, translation = [], None
    for info in pe.FileInfo:
        for entry in info:
            if entry.Key == b'StringFileInfo':
                tables.extend(entry.StringTable)
            elif entry.Key == b'VarFileInfo':
                for var in entry.Var:
                    translation = var.entry
    check(len(tables) == 1 and tables[0].LangID == b'040904B0', 'string table 040904B0')
    check(translation == {b'Translation': '0x0409 0x04b0'}, f'translation {translation}')
    strings = tables[0].entries if tables else {}
    check(len(strings) == len(want['strings']), f'strings {sorted(strings)}')
    for key, text in want['strings'].items():
        k = key.encode('ascii')
        if k not in strings:
            problems.append(f'no {key}')
            continue
        # pefile turns each UTF-16 unit into a character of its own; the same of the expected text.
        units = struct.unpack(f'<{len(text.encode("utf-16-le")) // 2}H', text.encode('utf-16-le'))
        check(strings[k] == ''.join(map(chr, units)).encode('utf-8', 'backslashreplace_'),
              f'{key}: pefile reads {strings[k]!r}')
        # In the file: the block's lengths and the text as UTF-16 with its NUL.
        key_offset, value_offset = tables[0].entries_offsets[k]
        length, value_length, kind = struct.unpack_from('<HHH', data, key_offset - 6)
        encoded = text.encode('utf-16-le') + b'\0\0'
        check(data[value_offset:value_offset + len(encoded)] == encoded, f'{key}: UTF-16 value in the file')
        check(value_length == len(encoded) // 2, f'{key}: wValueLength {value_length}, not {len(encoded) // 2}')
        check(length == value_offset + len(encoded) - (key_offset - 6), f'{key}: wLength {length}')
        check(kind == 1, f'{key}: wType {kind}')

    if problems:
        for p in problems:
            print(f'check-pe: {exe}: {p}')
        return 1
    print('check-pe: ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
