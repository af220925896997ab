#!/usr/bin/env bash
# A second user on the same machine attacks a run's unpack directory (natively; needs root to
# make that user). The victim runs a launcher whose unpack directory has a name known in
# advance ({TEMP}/ZEDA_fixed). The intruder
#   - makes the directory first, with a library of theirs and a link to a victim's file inside;
#   - puts a link at the name, to the victim's home and to a directory of their own;
#   - renames the victim's directory away right after its creation and puts their own in its
#     place (in a temporary folder that anyone may write to, without the sticky bit).
# Every time the victim's files stay as they were and the intruder's code never runs: the run
# refuses, or the swap does not reach what the launcher writes and loads.
#   intruder-test.sh LAUNCHER INTRUDER_LIBRARY
# Everything happens inside one mktemp -d folder, with its own HOME and TMPDIR; the throwaway
# user is removed at the end.
set -euo pipefail
launcher=$1
library=$2
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "skipped: making a second user needs root, useradd and runuser"
  exit 77
fi
command -v python3 >/dev/null || { echo "skipped: no python3 for the intruder's loop"; exit 77; }

work=$(mktemp -d /tmp/onefile-intruder.XXXXXX)
case $work in /tmp/onefile-intruder.?*) ;; *) echo "unexpected work folder '$work'"; exit 1 ;; esac
intruder=onefile-intr-$$
cleanup() {
  # The intruder's loop ends by itself once the stop file is there (or after two minutes).
  if [ -n "${swapper:-}" ]; then
    touch "$work/stop"
    wait "$swapper" || true
  fi
  userdel "$intruder" 2>/dev/null || true
  case $work in /tmp/onefile-intruder.?*) rm -rf -- "$work" ;; esac
}
trap cleanup EXIT
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$intruder"
as_intruder() { runuser -u "$intruder" -- "$@"; }

chmod 0755 "$work"
home=$work/home
mkdir -m 0700 "$home"
echo "precious" >"$home/thesis.tex"
mark=$work/mark
cp "$library" "$work/intruder.so"
chmod 0644 "$work/intruder.so"
export HOME=$home ONEFILE_TEST_INTRUDER_MARK=$mark
unset ORBALT_ONEFILE_PARENT ORBALT_ONEFILE_START ORBALT_ONEFILE_TIME_US ORBALT_ONEFILE_RANDOM

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
victim_untouched() {
  [ "$(cat "$home/thesis.tex")" = precious ] || fail "$1: the victim's file changed"
  [ "$(ls -A "$home")" = thesis.tex ] || fail "$1: the victim's home changed: $(ls -A "$home")"
  [ ! -e "$mark" ] || fail "$1: the intruder's code ran"
}
# A temporary folder of its own per case: mode 1777 like /tmp, or 0777 without the sticky bit.
fresh_temp() {
  local t=$work/tmp-$1
  mkdir "$t"
  chmod "$2" "$t"
  echo "$t"
}
run_victim() {  # temp folder -> status in $status, output in $output
  set +e
  output=$(TMPDIR=$1 TMP=$1 TEMP=$1 "$launcher" 2>&1)
  status=$?
  set -e
}

# 1. The directory made first, the intruder's library in it and a link to the victim's file.
t=$(fresh_temp pre 1777)
as_intruder mkdir -m 0777 "$t/ZEDA_fixed"
as_intruder cp "$work/intruder.so" "$t/ZEDA_fixed/probe.so"
as_intruder ln -s "$home/thesis.tex" "$t/ZEDA_fixed/thesis.tex"
before=$(ls -la --time-style=full-iso "$t/ZEDA_fixed")
run_victim "$t"
[ "$status" = 2 ] || fail "pre-made directory: status $status: $output"
[[ $output == *"unpack directory '"*"ZEDA_fixed' already exists."* ]] || fail "pre-made directory: $output"
[ "$before" = "$(ls -la --time-style=full-iso "$t/ZEDA_fixed")" ] || fail "pre-made directory: it changed"
victim_untouched "pre-made directory"

# 2. A link at the name: to the victim's home, and to a directory of the intruder's.
t=$(fresh_temp link 1777)
as_intruder ln -s "$home" "$t/ZEDA_fixed"
run_victim "$t"
[ "$status" = 2 ] || fail "link to the home: status $status: $output"
[[ $output == *"already exists."* ]] || fail "link to the home: $output"
victim_untouched "link to the home"
as_intruder rm "$t/ZEDA_fixed"
as_intruder mkdir -m 0777 "$t/theirs"
as_intruder cp "$work/intruder.so" "$t/theirs/probe.so"
as_intruder ln -s "$t/theirs" "$t/ZEDA_fixed"
run_victim "$t"
[ "$status" = 2 ] || fail "link to the intruder's directory: status $status: $output"
[ "$(ls -A "$t/theirs")" = probe.so ] || fail "link to the intruder's directory: it changed"
victim_untouched "link to the intruder's directory"

# 3. The swap right after creation, in a folder without the sticky bit: the intruder renames
# whatever appears at the name and puts their own directory and library there, as fast as a
# loop can.
t=$(fresh_temp swap 0777)
as_intruder python3 - "$t" "$work/intruder.so" "$work/stop" <<'PY' &
import os, shutil, sys, time
temp, library, stop = sys.argv[1], sys.argv[2], sys.argv[3]
name = os.path.join(temp, "ZEDA_fixed")
n = 0
end = time.monotonic() + 120
while not os.path.exists(stop) and time.monotonic() < end:
    try:
        st = os.lstat(name)
    except FileNotFoundError:
        continue
    if st.st_uid == os.getuid():
        continue
    n += 1
    try:
        os.rename(name, os.path.join(temp, "stolen-%d" % n))
        os.mkdir(name, 0o777)
        os.chmod(name, 0o777)
        shutil.copy(library, os.path.join(name, "probe.so"))
    except OSError:
        pass
PY
swapper=$!
sleep 0.3
refused_at_creation=0 refused_by_child=0 ran=0
for i in $(seq 1 20); do
  run_victim "$t"
  case $status in
    0) ran=$((ran + 1)) ;;
    2) if [[ $output == *"is not private to this user."* ]]; then refused_by_child=$((refused_by_child + 1))
       else refused_at_creation=$((refused_at_creation + 1)); fi ;;
    *) fail "swap, run $i: status $status: $output" ;;
  esac
  # The intruder's directory left by the last swap goes before the next run (as root).
  case $t in "$work"/tmp-swap) rm -rf -- "$t"/ZEDA_fixed "$t"/stolen-* ;; esac
  victim_untouched "swap, run $i"
done
touch "$work/stop"
wait "$swapper" || true
swapper=
echo "swap right after creation, 20 runs: refused at creation $refused_at_creation, refused by the child" \
  "$refused_by_child, ran its own code $ran"

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all intruder cases held"
