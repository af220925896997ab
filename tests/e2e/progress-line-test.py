#!/usr/bin/python3
"""The progress line of native --progress launchers, as a user sees it on a terminal.

  progress-line-test.py LAUNCHER CACHED_LAUNCHER

Both launchers carry the probe (a payload of a few files, unpacked in milliseconds) and come from
the tests' own SDK, whose seam reads ONEFILE_TEST_TICK_STEP: the delay's clock then moves 100 ms
at each reading, so that the line shows although the start is fast. Every run has a throwaway
folder of its own (HOME and TMPDIR inside it), removed at the end.

On a terminal the line shows the product, "Starting…" and a percentage that only grows, and it is
cleared before the application prints anything; a start under the delay draws nothing; with
standard error not a terminal nothing is written; a cached launcher draws it at its cold start and
at a repair, never at a warm start. Prints 'progress-line-test: N passed, M failed'.
"""
import glob
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

LINE = "Probe Progress  Starting\u2026  [".encode()
CLEAR = b"\r\x1b[K"
passed, failed = 0, 0


def check(name, condition, detail=""):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAILED: %s %s" % (name, detail))


def on_terminal(launcher, env):
    """Runs the launcher with standard output and error on a new pseudo-terminal: its status and
    everything written there, bytes as they came (the terminal turns LF into CR LF)."""
    master, slave = os.openpty()
    process = subprocess.Popen([launcher, "--exit", "0"], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                               env=env, start_new_session=True)
    os.close(slave)
    out = b""
    deadline = time.time() + 60
    while time.time() < deadline:
        ready, _, _ = select.select([master], [], [], 1)
        if not ready:
            if process.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:   # EIO: nobody holds the terminal any more
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return process.wait(timeout=60), out


def drawn(name, status, out):
    """The line was drawn, rose, and was cleared before the application's first word."""
    check(name + ": status", status == 0, "status %d: %r" % (status, out[-300:]))
    check(name + ": the line shows", LINE in out, repr(out[:300]))
    clear = out.rfind(CLEAR)
    first_word = out.find(b"argc=")
    check(name + ": cleared before the application prints", 0 <= clear < first_word, repr(out[:400]))
    check(name + ": nothing drawn after it", LINE not in out[clear:], repr(out[clear:clear + 200]))
    percentages = [int(p) for p in re.findall(rb"(\d+)%", out[:clear])]
    check(name + ": the percentage only grows", percentages == sorted(percentages) and len(percentages) >= 1,
          repr(percentages))
    check(name + ": the application ran", b"finished" in out)


def not_drawn(name, status, out):
    check(name + ": status", status == 0, "status %d: %r" % (status, out[-300:]))
    check(name + ": nothing drawn", b"Starting" not in out and b"\x1b[" not in out, repr(out[:300]))
    check(name + ": the application ran", b"finished" in out)


def main():
    launcher, cached = sys.argv[1], sys.argv[2]
    base = os.path.realpath(tempfile.gettempdir())
    work = os.path.realpath(tempfile.mkdtemp(prefix="onefile-progress-line-"))
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORBALT_", "ONEFILE_TEST_"))}
        env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"))
        for folder in (env["HOME"], env["TMPDIR"]):
            os.makedirs(folder)
        stepped = dict(env, ONEFILE_TEST_TICK_STEP="100")

        drawn("past the delay, on a terminal", *on_terminal(launcher, stepped))
        not_drawn("under the delay, on a terminal", *on_terminal(launcher, env))
        piped = subprocess.run([launcher, "--exit", "0"], env=stepped, capture_output=True, timeout=60)
        check("past the delay, no terminal: status", piped.returncode == 0, piped.stderr[-300:])
        check("past the delay, no terminal: nothing written", b"Starting" not in piped.stderr and
              b"\x1b[" not in piped.stderr, repr(piped.stderr[:300]))
        check("past the delay, no terminal: the application ran", b"finished" in piped.stdout)
        check("every run's tree is gone", not glob.glob(os.path.join(env["TMPDIR"], "ZEDA_*")),
              os.listdir(env["TMPDIR"]))

        drawn("cached, cold start", *on_terminal(cached, stepped))
        not_drawn("cached, warm start", *on_terminal(cached, stepped))
        markers = glob.glob(os.path.join(env["TMPDIR"], "cache", "*", "*", "*", ".onefile-cache"))
        check("cached: one tree", len(markers) == 1, markers)
        if markers:
            os.remove(markers[0])
            drawn("cached, repair", *on_terminal(cached, stepped))
            not_drawn("cached, warm again", *on_terminal(cached, stepped))
    finally:
        if os.path.dirname(work) == base and os.path.basename(work).startswith("onefile-progress-line-"):
            shutil.rmtree(work, ignore_errors=True)
    print("progress-line-test: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
