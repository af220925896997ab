#!/usr/bin/env bash
# onefile.exe under Wine where a Windows test program cannot set the scene:
#   - hidden and system files, packed like any other;
#   - links, made here on the build host (a program under Wine cannot make one; Wine shows a Unix
#     link to a folder as a reparse point, and a link to a file as that file, so only links to
#     folders are tested): pack refuses them, packs what they point to with --follow-links and
#     refuses one that leads back up; cache clear removes no file that a link in a tree points
#     to, and a cache root that is a link is resolved;
#   - signing: osslsigncode.exe missing from PATH (Debian's osslsigncode, a Linux program, does
#     not count), one that fails, and one that signs (a stand-in that copies), with paths that
#     hold blanks and letters beyond ASCII;
#   - an output that is in use: a running copy of the old launcher is named in one line.
#   windows-host-test.sh ONEFILE_EXE WINE_RUN SDK APP_DIR ENTRY FAKE_SIGNER_DIR WAITING_PROGRAM
# (FAKE_SIGNER_DIR holds the stand-in osslsigncode.exe; WAITING_PROGRAM is a Windows program that
# writes FOLDER\ready and waits, atomic_helper.cpp.)
# Everything happens inside one mktemp -d folder, with its own HOME, TMPDIR and WINEPREFIX (a
# copy of the build tree's prefix).
set -euo pipefail
exe=$1 wine_run=$2 sdk=$3 app=$4 entry=$5 signer_dir=$6 waiting=$7
work=$(mktemp -d /tmp/onefile-windows-host.XXXXXX)
case $work in /tmp/onefile-windows-host.?*) ;; *) echo "windows-host-test: unexpected folder '$work'"; exit 1 ;; esac
prefix=${WINEPREFIX:-$(cd "$(dirname "$wine_run")/.." && pwd)/build/windows/wineprefix}
cleanup() {
  WINEPREFIX=$work/wineprefix wineserver -k 2>/dev/null || true
  case $work in /tmp/onefile-windows-host.?*) rm -rf --one-file-system -- "$work" ;; esac
}
trap cleanup EXIT
mkdir "$work/home" "$work/tmp"
export HOME=$work/home TMPDIR=$work/tmp
"$(dirname "$0")/../support/copy-wine-prefix.sh" "$prefix" "$work/wineprefix"
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all
w() { printf 'Z:%s' "${1//\//\\}"; }   # a host path as the Windows tool sees it
tool() { "$wine_run" "$exe" "$@"; }

fails=0 passes=0
check() { if "$@"; then passes=$((passes + 1)); else echo "FAILED: $*"; fails=$((fails + 1)); fi; }
has() { grep -qF -- "$2" "$1" || { echo "  '$2' not in $1:"; sed 's/^/    /' "$1"; return 1; }; }
status_is() {  # STATUS COMMAND...: the command's exit status is STATUS
  local want=$1 got=0
  shift
  "$@" || got=$?
  [ "$got" = "$want" ] || { echo "  status $got, not $want: $*"; return 1; }
}
lines_in() { [ "$(wc -l <"$1")" = "$2" ] || { echo "  not $2 lines in $1:"; sed 's/^/    /' "$1"; return 1; }; }

# 1. Links in the application folder.
mkdir -p "$work/app" "$work/outside" "$work/out"
echo entry >"$work/app/e.dll"
echo data >"$work/outside/data.txt"
ln -s ../outside "$work/app/dir"
check status_is 1 tool pack "$(w "$work/app")" --entry e.dll -o "$(w "$work/out/x.blob")" 2>"$work/refused.err"
check has "$work/refused.err" "$(w "$work/app/dir")' is a symbolic link (use --follow-links"
check lines_in "$work/refused.err" 1
check test -z "$(ls -A "$work/out")"
check status_is 0 tool pack "$(w "$work/app")" --entry e.dll -o "$(w "$work/out/x.blob")" --follow-links
tool list "$(w "$work/out/x.blob")" >"$work/listed.out" 2>/dev/null || true
check has "$work/listed.out" "dir\\data.txt"
rm "$work/app/dir"
ln -s .. "$work/app/up"
check status_is 1 tool pack "$(w "$work/app")" --entry e.dll -o "$(w "$work/out/y.blob")" --follow-links \
  2>"$work/loop.err"
check has "$work/loop.err" "leads back to a folder that contains it"
rm "$work/app/up"
# Hidden and system files are packed like any other (Wine keeps the hidden mark on Z:, and a name
# with a leading dot is hidden there by itself).
echo secret >"$work/app/marked.txt"
echo dot >"$work/app/.dotted"
"$wine_run" cmd /c "attrib +h +s $(w "$work/app/marked.txt")" >/dev/null 2>&1 || true
check status_is 0 tool pack "$(w "$work/app")" --entry e.dll -o "$(w "$work/out/hidden.blob")"
tool list "$(w "$work/out/hidden.blob")" >"$work/hidden.out" 2>/dev/null || true
check has "$work/hidden.out" "7	marked.txt"
check has "$work/hidden.out" "4	.dotted"

# 2. A link inside a cached tree to the victim's folder, and a root that is a link.
marker() {  # PRODUCT: a cache marker's five lines in UTF-16LE
  printf 'onefile cache 1\n0123456789abcdef0123456789abcdef\nCompany\n%s\n1.0.0.0\n' "$1" | iconv -t UTF-16LE
}
victim=$work/victim
mkdir -p "$victim/Documents"
echo precious >"$victim/Documents/thesis.tex"
tree=$work/cache/Company/Product/0123456789abcdef0123456789abcdef
mkdir -p "$tree/data"
marker Product >"$tree/.onefile-cache"
echo entry >"$tree/entry.dll"
echo data >"$tree/data/file.txt"
ln -s "$victim/Documents" "$tree/home"
ln -s "$work/cache" "$work/cache-link"
tool cache list --root "$(w "$work/cache-link")" >"$work/list.out" 2>&1 || true
check has "$work/list.out" "1 tree, 0.0 MB in $(w "$work/cache")"
status=0
tool cache clear --root "$(w "$work/cache")" >"$work/clear.out" 2>"$work/clear.err" || status=$?
check test "$(cat "$victim/Documents/thesis.tex")" = precious
check test -f "$victim/Documents/thesis.tex"
# Windows removes the link itself; Wine follows a link even when asked to open it as itself, so
# the tool leaves it (and the folder that holds it) and says so.
if [ "$status" = 1 ]; then
  check has "$work/clear.err" "cannot remove '$(w "$tree/home")'"
  check lines_in "$work/clear.err" 1
  check test ! -e "$tree/.onefile-cache"
else
  check test "$status" = 0
  check test ! -e "$tree"
fi
check test -L "$work/cache-link"

# 2b. Without --root: the user's local application data (of this test's own prefix).
tool cache list >"$work/default.out" 2>&1 || true
local_data=$(sed -n 's/^0 trees, 0.0 MB in \(.*\)$/\1/p' "$work/default.out" | tr -d '\r')
check test -n "$local_data"
unix_local=$("$wine_run" winepath -u "$local_data" 2>/dev/null | tr -d '\r')
case $unix_local in "$WINEPREFIX"/?*) ;; *) echo "  '$local_data' ($unix_local) is not in this test's prefix"; unix_local= ;; esac
check test -n "$unix_local"
if [ -n "$unix_local" ]; then
  planted="$unix_local/Planted Company/Planted Product/0123456789abcdef0123456789abcdef"
  mkdir -p "$planted"
  marker "Planted Product" >"$planted/.onefile-cache"
  echo entry >"$planted/entry.dll"
  tool cache list >"$work/default.out" 2>&1 || true
  check has "$work/default.out" "Planted Product 1.0.0.0  $local_data\\Planted Company\\Planted Product\\"
  check status_is 0 tool cache clear --product "Planted Product"
  check test ! -e "$planted"
fi

# 3. Signing. Wine puts WINEPATH in front of the Windows PATH. First no osslsigncode.exe: Debian's
# osslsigncode beside it, and a Linux program named osslsigncode.exe, are no Windows programs.
mkdir -p "$work/bin" "$work/signed ü"
ln -s "$(command -v osslsigncode || echo /usr/bin/osslsigncode)" "$work/bin/osslsigncode"
cp /bin/true "$work/bin/osslsigncode.exe"
echo cert >"$work/signed ü/cert.pem"
echo key >"$work/signed ü/key.pem"
signed=$work/signed\ ü/app.exe
sign() {  # WINEPATH [VARIABLE=VALUE...]: onefile.exe build --sign-* into $signed
  local path=$1
  shift
  env WINEPATH="$path" "$@" "$wine_run" "$exe" build "$(w "$app")" --entry "$entry" --sdk "$(w "$sdk")" \
    --sign-cert "$(w "$work/signed ü/cert.pem")" --sign-key "$(w "$work/signed ü/key.pem")" -o "$(w "$signed")"
}
check status_is 1 sign "$(w "$work/bin")" 2>"$work/nosigner.err"
check has "$work/nosigner.err" "osslsigncode.exe not found on PATH: signing needs it"
check lines_in "$work/nosigner.err" 1
check test ! -e "$signed"
tool build "$(w "$app")" --entry "$entry" --sdk "$(w "$sdk")" -o "$(w "$work/out/app.exe")"
check status_is 1 env WINEPATH="$(w "$work/bin")" "$wine_run" "$exe" verify "$(w "$work/out/app.exe")" \
  2>"$work/noverifier.err"
check has "$work/noverifier.err" "osslsigncode.exe not found on PATH"
# A stand-in that fails as osslsigncode does on a file without a certificate, then one that signs
# (it copies): it is found, started with the paths as given, and its log is read.
check status_is 1 sign "$(w "$signer_dir")" FAKE_SIGNER_FAIL=1 2>"$work/failed-signer.err"
check has "$work/failed-signer.err" "signing failed: '$(w "$work/signed ü/cert.pem")' holds no certificate"
check lines_in "$work/failed-signer.err" 1
check test ! -e "$signed"
check status_is 0 sign "$(w "$signer_dir")"
check cmp "$work/out/app.exe" "$signed"

# 4. A program runs from the output's path while a new launcher is built over it.
mkdir "$work/running"
cp "$waiting" "$work/out/old.exe"
"$wine_run" "$work/out/old.exe" "$(w "$work/running")" >/dev/null 2>&1 &
runner=$!
for _ in $(seq 100); do [ -e "$work/running/ready" ] && break; sleep 0.2; done
check status_is 1 tool build "$(w "$app")" --entry "$entry" --sdk "$(w "$sdk")" -o "$(w "$work/out/old.exe")" \
  2>"$work/in-use.err"
kill "$runner" 2>/dev/null || true
wait "$runner" 2>/dev/null || true
check has "$work/in-use.err" "cannot replace '$(w "$work/out/old.exe")': it is in use, perhaps by a running copy"
check lines_in "$work/in-use.err" 1
check test -z "$(find "$work/out" -name '.old.exe.*')"

echo "windows-host-test: $passes passed, $fails failed"
[ "$fails" = 0 ]
