#!/usr/bin/env bash
# A second user on the same machine attacks `onefile cache clear` (needs root to make that user).
# The victim clears a cache root that lies in a folder anyone may write to. The intruder
#   - plants a tree (a folder with a valid marker) and, as fast as a loop can, replaces its
#     parent by a link to the victim's home and back: a tree listed through the real folder is
#     then removed through the link, unless the removal follows no link;
#   - plants a tree that holds links to the victim's home, folder and file.
# Besides, a tree with a mount point inside is cleared: the removal does not cross it.
# Every time the victim's files stay as they were.
#   cache-intruder-test.sh ONEFILE
# Everything happens inside one mktemp -d folder, with its own HOME and TMPDIR; the throwaway
# user is removed at the end.
set -euo pipefail
tool=$1
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "skipped: making a second user needs root, useradd and runuser"
  exit 77
fi
# The intruder runs the system's python (a python below root's home is out of their reach).
python=$(PATH=/usr/local/bin:/usr/bin:/bin command -v python3 || true)
[ -n "$python" ] || { echo "skipped: no python3 for the intruder's loop"; exit 77; }

work=$(mktemp -d /tmp/onefile-cache-intruder.XXXXXX)
case $work in /tmp/onefile-cache-intruder.?*) ;; *) echo "unexpected work folder '$work'"; exit 1 ;; esac
intruder=onefile-cach-$$
mounted=
cleanup() {
  # The intruder's loop ends by itself once the stop file is there (or after two minutes).
  if [ -n "${swapper:-}" ]; then
    touch "$work/stop"
    wait "$swapper" || true
  fi
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
  userdel "$intruder" 2>/dev/null || true
  case $work in /tmp/onefile-cache-intruder.?*) rm -rf --one-file-system -- "$work" ;; esac
}
trap cleanup EXIT
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$intruder"
as_intruder() { runuser -u "$intruder" -- "$@"; }

chmod 0755 "$work"
home=$work/home
mkdir -m 0700 "$home" "$home/Documents" "$work/tmp"
echo "precious" >"$home/Documents/thesis.tex"
echo "mine" >"$home/notes.txt"
export HOME=$home TMPDIR=$work/tmp XDG_CACHE_HOME=$home/.cache
shared=$work/shared
mkdir -m 1777 "$shared"
snapshot() { (cd "$home" && find . -printf '%p %s %y\n' | sort && cat Documents/thesis.tex notes.txt); }
before=$(snapshot)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
home_untouched() {
  [ "$before" = "$(snapshot)" ] || fail "$1: the victim's home changed"
}
# plant DIR: a tree with a valid marker and a file, made by the intruder.
plant='
import os, sys
def plant(tree):
    os.makedirs(tree, exist_ok=True)
    marker = "onefile cache 1\n0123456789abcdef0123456789abcdef\nIntruder\nPlanted\n1.0.0.0\n"
    with open(os.path.join(tree, ".onefile-cache"), "wb") as f:
        f.write(marker.encode("utf-16-le"))
    with open(os.path.join(tree, "entry.so"), "w") as f:
        f.write("entry")
'

# 1. The parent of a planted tree swapped for a link to the home while the victim clears.
root=$shared/cache
as_intruder mkdir -m 0755 "$root"
as_intruder "$python" - "$root" "$home" "$work/stop" <<PY &
$plant
import time
root, home, stop = sys.argv[1], sys.argv[2], sys.argv[3]
parent, aside = os.path.join(root, "x"), os.path.join(root, "x.real")
end = time.monotonic() + 120
while not os.path.exists(stop) and time.monotonic() < end:
    try:
        if not os.path.exists(os.path.join(parent, "Documents", ".onefile-cache")):
            plant(os.path.join(parent, "Documents"))
        time.sleep(0.001)   # each state stands about as long as the tool takes to list
        os.rename(parent, aside)
        os.symlink(home, parent)
        time.sleep(0.001)
        os.unlink(parent)
        os.rename(aside, parent)
    except OSError:
        pass
PY
swapper=$!
sleep 0.3
# A clear removes the planted tree, finds none (the link stood there while it listed), or
# reports the tree that changed under it (swapped, gone or refilled by the intruder); never more.
removed=0 swapped=0 other=0
for i in $(seq 1 200); do
  set +e
  output=$("$tool" cache clear --root "$root" 2>&1)
  status=$?
  set -e
  case $status in
    0) [[ $output == *"removed 1 tree"* ]] && removed=$((removed + 1)) ;;
    1) if [[ $output == *"is no longer the folder that was listed"* ]]; then swapped=$((swapped + 1))
       elif [[ $output == *"onefile: cannot remove the tree '$root/"* ]]; then other=$((other + 1))
       else fail "swap, run $i: $output"; fi ;;
    *) fail "swap, run $i: status $status: $output" ;;
  esac
  home_untouched "swap, run $i"
done
touch "$work/stop"
wait "$swapper" || true
swapper=
echo "parent swapped for a link, 200 clears: removed the planted tree $removed times, refused it swapped" \
  "$swapped times, changed otherwise $other times"

# 2. A planted tree holding links to the home, a folder and a file of the victim's.
root=$shared/links
as_intruder "$python" - "$root/Company/Product/tree" "$home" <<PY
$plant
tree, home = sys.argv[1], sys.argv[2]
plant(tree)
os.symlink(home, os.path.join(tree, "home"))
os.symlink(os.path.join(home, "Documents"), os.path.join(tree, "Documents"))
os.symlink(os.path.join(home, "Documents", "thesis.tex"), os.path.join(tree, "thesis.tex"))
PY
set +e
output=$("$tool" cache clear --root "$root" 2>&1)
status=$?
set -e
[ "$status" = 0 ] || fail "links in a tree: status $status: $output"
[[ $output == *"removed 1 tree"* ]] || fail "links in a tree: $output"
[ ! -e "$root/Company/Product/tree" ] || fail "links in a tree: the tree is still there"
home_untouched "links in a tree"

# 3. A mount point inside a tree: what is mounted there stays, the tree is reported, and the
# tree beside it goes.
root=$work/mounts
mkdir -p "$root/a/tree/m" "$root/b/tree"
for tree in "$root/a/tree" "$root/b/tree"; do
  "$python" -c "$plant
plant(sys.argv[1])" "$tree"
done
if mount -t tmpfs -o size=1m onefile-test "$root/a/tree/m" 2>/dev/null; then
  mounted=$root/a/tree/m
  echo "on another file system" >"$mounted/kept.txt"
  set +e
  output=$("$tool" cache clear --root "$root" 2>&1)
  status=$?
  set -e
  [ "$status" = 1 ] || fail "mount point: status $status: $output"
  [[ $output == *"'$mounted' is a mount point; the removal does not cross it"* ]] || fail "mount point: $output"
  [[ $output == *"removed 1 tree"* ]] || fail "mount point: the other tree: $output"
  [ "$(cat "$mounted/kept.txt")" = "on another file system" ] || fail "mount point: the mounted file went"
  [ ! -e "$root/b/tree" ] || fail "mount point: the other tree is still there"
  umount "$mounted"
  mounted=
else
  echo "mount point: skipped (cannot mount a tmpfs here)"
fi

if [ "$failures" != 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all cache intruder cases held"
