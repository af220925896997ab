"""Helpers shared by the benchmark scripts (bench/run, bench/peers, bench/sweep, bench/build):
running commands, building the launcher and the benchmark's entry library, making and copying an
application folder, timing with hyperfine."""
import json
import os
import random
import shlex
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run")


def die(message):
    sys.exit("bench/%s: %s" % (os.path.basename(sys.argv[0]), message))


def run(args, **kwargs):
    """Runs a command, its output on ours; a failure ends the benchmark."""
    result = subprocess.run(args, **kwargs)
    if result.returncode != 0:
        die("failed (%d): %s" % (result.returncode, " ".join(map(str, args))))
    return result


def need(program, package):
    if shutil.which(program) is None:
        die("%s is missing (apt-get install %s, or run scripts/setup)" % (program, package))


def build_tree(build, target, native_tree, source=ROOT, jobs=None):
    """A Release tree BUILD/TARGET of the source tree (this one unless given), with the tool
    (native) and the SDK built; `jobs` limits the build's parallel jobs (default ninja's)."""
    tree = os.path.join(build, target)
    if not os.path.exists(os.path.join(tree, "build.ninja")):
        args = ["cmake", "-S", source, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DBUILD_TESTING=OFF"]
        if target == "windows":
            args += ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake", "mingw-w64-x86_64.cmake")]
        run(args, stdout=subprocess.DEVNULL)
    targets = ["onefile", "onefile_sdk"] if target == "native" else ["onefile_sdk"]
    parallel = ["-j", str(jobs)] if jobs else []
    run(["cmake", "--build", tree] + parallel + ["--target"] + targets, stdout=subprocess.DEVNULL)
    return tree


def build_entry(work, target):
    """The trivial entry library and the bare loader, for the target."""
    src = os.path.join(BENCH, "entry")
    if target == "native":
        entry = os.path.join(work, "onefile-bench-entry.so")
        bare = os.path.join(work, "bare")
        run(["c++", "-O2", "-shared", "-fPIC", "-o", entry, os.path.join(src, "entry.cpp")])
        run(["c++", "-O2", "-o", bare, os.path.join(src, "bare.cpp"), "-ldl"])
    else:
        need("x86_64-w64-mingw32-g++", "g++-mingw-w64-x86-64")
        entry = os.path.join(work, "onefile-bench-entry.dll")
        bare = os.path.join(work, "bare.exe")
        static = ["-static", "-static-libgcc", "-static-libstdc++"]
        run(["x86_64-w64-mingw32-g++", "-O2", "-shared", "-o", entry,
             os.path.join(src, "entry.cpp")] + static)
        run(["x86_64-w64-mingw32-g++", "-O2", "-o", bare,
             os.path.join(src, "bare.cpp")] + static)
    return entry, bare


def inside(path, folder):
    """An absolute path below folder (checked before anything below it is removed)."""
    path, folder = os.path.abspath(path), os.path.abspath(folder)
    if not folder or folder == "/" or os.path.commonpath([path, folder]) != folder or path == folder:
        die("refusing to remove %s: it is not below %s" % (path, folder))
    return path


def overlay(corpus, app, entry):
    """The corpus plus the entry library: hard links where the file system allows, else a copy."""
    shutil.rmtree(inside(app, os.path.dirname(app)), ignore_errors=True)
    if subprocess.run(["cp", "-al", corpus, app], stderr=subprocess.DEVNULL).returncode != 0:
        shutil.rmtree(inside(app, os.path.dirname(app)), ignore_errors=True)
        run(["cp", "-r", corpus, app])
    name = os.path.basename(entry)
    if os.path.exists(os.path.join(app, name)):
        die("the corpus already holds a file named " + name)
    shutil.copyfile(entry, os.path.join(app, name))
    return name


def hyperfine(commands, runs, json_path, shell=True, prepare=None, env=None, warmup=0):
    """Times (name, command) pairs; a command given as (name, command, prepare) has a preparation of
    its own (then every command needs one; `prepare` is the default)."""
    args = ["hyperfine", "--style", "none", "--runs", str(runs), "--export-json", json_path]
    if not shell:
        args.append("-N")
    if warmup:
        args += ["--warmup", str(warmup)]
    if any(len(c) > 2 for c in commands):
        for c in commands:
            args += ["--prepare", c[2] if len(c) > 2 else (prepare or "true")]
    elif prepare:
        args += ["--prepare", prepare]
    for name, command, *_ in commands:
        args += ["-n", name, command]
    # hyperfine's advice on outliers and caches goes away; its errors are shown on failure.
    result = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        die("failed (%d): %s" % (result.returncode, " ".join(map(shlex.quote, args))))
    with open(json_path) as f:
        return {r["command"]: r["times"] for r in json.load(f)["results"]}


def rounds(commands, n_rounds, runs_per_round, json_path, check=None, **kwargs):
    """Alternates the commands: one hyperfine call per round, the order turned each round."""
    times = {c[0]: [] for c in commands}
    for i in range(n_rounds):
        k = i % len(commands)
        order = commands[k:] + commands[:k]
        for name, t in hyperfine(order, runs_per_round, json_path, **kwargs).items():
            times[name] += t
        if check:
            check()
    return times


def smoke_corpus(path):
    """A tiny application folder: a few files of text and of random bytes, two levels deep."""
    shutil.rmtree(inside(path, os.path.dirname(path)), ignore_errors=True)
    rng = random.Random(7)
    files = {
        "readme.txt": b"a tiny folder for the benchmark's smoke run\n" * 200,
        "lib/data.bin": bytes(rng.getrandbits(8) for _ in range(200000)),
        "lib/zeros.bin": bytes(100000),
        "lib/sub/empty.txt": b"",
        "share/words.txt": (" ".join(str(rng.randrange(1000)) for _ in range(40000))).encode(),
    }
    for name, data in files.items():
        full = os.path.join(path, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def wine_server(env, prepare=None):
    """One wineserver for a whole benchmark (env names its prefix), not one per launch: the prefix
    made, `prepare(env)` run (registry settings), and the persistent server started once the
    server of those commands has ended. Started beside that one, it is not the one the launchers
    find, and each time the other one ends a launch pays for a new one and its start of the
    prefix. Returns the server's process, for `wineserver -k` and wait at the end."""
    quiet = dict(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run([WINE_RUN, "cmd", "/c", "exit"], **quiet)
    if prepare:
        prepare(env)
    subprocess.run(["wineserver", "-w"], env=env)
    server = subprocess.Popen(["wineserver", "-p", "-f"], env=env)
    # The prefix's own processes start with the server's first client and keep its standard
    # streams open: that client must not be one whose output is read.
    run([WINE_RUN, "cmd", "/c", "exit"], **quiet)
    return server


def wine_path(path):
    return "Z:" + path.replace("/", "\\")


def file_count(path):
    return sum(len(names) for _, _, names in os.walk(path))


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(path) for n in names)


def empty_dir(path):
    if os.path.isdir(path) and os.listdir(path):
        die("%s is not empty after a run: %s" % (path, os.listdir(path)[:5]))


# ---- the benchmark --------------------------------------------------------------------------
