#!/usr/bin/env bash
# A hostile second user on the same machine against the cached mode and the removal of ended
# runs (natively; needs root to make that user). The victim (the user running this script) uses
# a temporary folder that both share, sticky like /tmp, or one the intruder made. Each case
# checks that the victim's files stay as they were and that no start runs from, or removes,
# anything the intruder could change:
#   1. the intruder makes the cache's company folder first (0777): the cached start refuses it;
#   2. XDG_CACHE_HOME is a link or a folder the intruder made: refused the same way;
#   3. the intruder hard-links an empty file of the victim's as "<victim's folder>.onefile-run":
#      the next start removes nothing of the victim's;
#   4. a temporary folder writable by all without the sticky bit: no start uses it;
#   5. the intruder takes the token's name of a run first: the run takes another and runs.
#   second-user-test.sh LAUNCHER_DIR EXE_SUFFIX
# Everything happens inside one mktemp -d folder with its own HOME; the throwaway user is
# removed at the end.
set -euo pipefail
launchers=$1
suffix=${2:-}
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "skipped: making a second user needs root, useradd and runuser"
  exit 77
fi

work=$(mktemp -d /tmp/onefile-second-user.XXXXXX)
case $work in /tmp/onefile-second-user.?*) ;; *) echo "unexpected work folder '$work'"; exit 1 ;; esac
intruder=onefile-2nd-$$
cleanup() {
  userdel "$intruder" 2>/dev/null || true
  case $work in /tmp/onefile-second-user.?*) rm -rf -- "$work" ;; esac
}
trap cleanup EXIT
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$intruder"
as_intruder() { runuser -u "$intruder" -- "$@"; }

chmod 0755 "$work"
home=$work/home
mkdir -m 0700 "$home"
export HOME=$home
unset ORBALT_ONEFILE_PARENT ORBALT_ONEFILE_START ORBALT_ONEFILE_TIME_US ORBALT_ONEFILE_RANDOM XDG_CACHE_HOME

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
shared() {  # a fresh shared temporary folder of mode $2
  local t=$work/$1
  mkdir "$t"
  chmod "$2" "$t"
  echo "$t"
}
run_victim() {  # launcher temp [extra env...] -> $status, $output
  local name=$1 t=$2
  shift 2
  set +e
  output=$(env TMPDIR="$t" TMP="$t" TEMP="$t" "$@" "$launchers/e2e_$name$suffix" 2>&1)
  status=$?
  set -e
}

# 1. The cache's first folder below the temporary folder, made first by the intruder.
t=$(shared cache-sticky 1777)
as_intruder mkdir -m 0777 "$t/cache"
run_victim cached_probe "$t"
[ "$status" = 2 ] || fail "intruder's cache folder: status $status: $output"
[[ $output == *"unpack directory '$t/cache' is not private to this user."* ||
   $output == *"unpack directory '${t//\//\\}\\cache' is not private to this user."* ]] ||
  fail "intruder's cache folder: $output"
[ -z "$(find "$t/cache" -mindepth 1 -print -quit)" ] || fail "intruder's cache folder: something was made below it"

# 2. XDG_CACHE_HOME as a link the intruder made, and as a folder of theirs.
t=$(shared xdg 1777)
as_intruder mkdir -m 0777 "$t/theirs"
as_intruder ln -s "$t/theirs" "$t/link"
for cache in "$t/link" "$t/theirs"; do
  run_victim cached_default "$t" XDG_CACHE_HOME="$cache"
  [ "$status" = 2 ] || fail "XDG_CACHE_HOME=$cache: status $status: $output"
  [[ $output == *"is not private to this user."* ]] || fail "XDG_CACHE_HOME=$cache: $output"
  [ -z "$(find "$t/theirs" -mindepth 1 -print -quit)" ] || fail "XDG_CACHE_HOME=$cache: something was made there"
done

# 3. A hard link to an empty file of the victim's, named as the token of the victim's folder.
t=$(shared hardlink 1777)
mkdir "$t/vdata"
echo "precious" >"$t/vdata/thesis.tex"
touch "$t/empty"
chmod 0666 "$t/empty"
as_intruder ln "$t/empty" "$t/vdata.onefile-run" 2>/dev/null || fail "the intruder could not make the hard link"
run_victim probe "$t"
[ "$status" = 0 ] || fail "hard link: status $status: $output"
[ "$(cat "$t/vdata/thesis.tex" 2>/dev/null)" = precious ] || fail "hard link: the victim's folder was removed"

# 4. Writable by all without the sticky bit: the intruder could rename anything there.
t=$(shared open 0777)
mkdir "$t/vdata"
echo "precious" >"$t/vdata/thesis.tex"
touch "$t/vdata.onefile-run"
chmod 0600 "$t/vdata.onefile-run"
run_victim probe "$t"
[ "$status" = 2 ] || fail "open folder: status $status: $output"
[[ $output == *"is not private to this user."* ]] || fail "open folder: $output"
[ "$(cat "$t/vdata/thesis.tex" 2>/dev/null)" = precious ] || fail "open folder: the victim's folder was removed"

# 5. The token's name of a run taken first (the run's directory has a name known in advance).
t=$(shared token 1777)
as_intruder touch "$t/ZEDA_fixed.onefile-run"
run_victim fixed "$t"
[ "$status" = 0 ] || fail "planted token name: status $status: $output"
[ "$(ls -A "$t")" = ZEDA_fixed.onefile-run ] || fail "planted token name: left $(ls -A "$t")"

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all second-user cases held"
