#!/usr/bin/env bash
# The release test, run by scripts/test after scripts/release: both archives are unpacked into a
# throwaway folder, and each tool, with nothing of the build tree on PATH and no SDK variables,
# builds the hello example (a copy of its staged folders) for both targets; every launcher runs
# (the Windows ones under Wine). onefile.exe runs under Wine too, with Wine's own PATH.
#   tests/install/release-test.sh RELEASE_DIR
# Everything happens inside one mktemp -d folder, with its own HOME, TMPDIR and WINEPREFIX (a
# copy of the build tree's prefix).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
release=$(cd "$1" && pwd)
say() { printf 'release-test: %s\n' "$*"; }

tmp=$(mktemp -d)
case $tmp in /tmp/tmp.*|"${TMPDIR:-/tmp}"/tmp.*) ;; *) say "unexpected temporary folder '$tmp'"; exit 1;; esac
prefix=${WINEPREFIX:-$root/build/windows/wineprefix}
cleanup() {
  WINEPREFIX=$tmp/wineprefix wineserver -k 2>/dev/null || true
  rm -rf -- "$tmp"
}
trap cleanup EXIT
mkdir "$tmp/home" "$tmp/tmp" "$tmp/out"
export HOME=$tmp/home TMPDIR=$tmp/tmp
"$root/tests/support/copy-wine-prefix.sh" "$prefix" "$tmp/wineprefix"
export WINEPREFIX=$tmp/wineprefix WINEDEBUG=-all
unset ONEFILE_SDK_NATIVE ONEFILE_SDK_WINDOWS
wine_run=$root/cmake/wine-run
w() { printf 'Z:%s' "${1//\//\\}"; }   # a host path as the Windows tool sees it

linux_archive=$(ls "$release"/onefile-*-linux-x64.tar.gz)
windows_archive=$(ls "$release"/onefile-*-windows-x64.zip)
tar -xzf "$linux_archive" -C "$tmp"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$windows_archive" "$tmp"
linux_tool=$(ls -d "$tmp"/onefile-*-linux-x64)/bin/onefile
windows_tool=$(ls -d "$tmp"/onefile-*-windows-x64)/bin/onefile.exe
# The zip holds no modes that unpacking keeps everywhere; onefile.exe needs none under Wine.
cp -a "$root/build/windows/examples/hello-app" "$tmp/hello-windows"
cp -a "$root/build/native/examples/hello-app" "$tmp/hello-native"

fails=0 passes=0
check() { if "$@"; then passes=$((passes + 1)); else say "FAILED: $*"; fails=$((fails + 1)); fi; }
has() { grep -qF -- "$2" "$1" || { say "'$2' not in $1:"; sed 's/^/    /' "$1"; return 1; }; }
bare_path=/usr/bin:/bin   # the system's programs (and Wine), nothing of the build tree

for host in linux windows; do
  for target in windows native; do
    mkdir -p "$tmp/out/$host"
    out=$tmp/out/$host/hello-$target
    entry=hello.dll
    [ "$target" = native ] && entry=libhello.so
    status=0
    if [ "$host" = linux ]; then
      (cd "$tmp/out" && env PATH=$bare_path "$linux_tool" build "$tmp/hello-$target" --entry "$entry" -o "$out" \
        --target "$target" --console --uac as-invoker) >"$out.build" 2>&1 || status=$?
    else
      (cd "$tmp/out" && env PATH=$bare_path "$wine_run" "$windows_tool" build "$(w "$tmp/hello-$target")" --entry "$entry" \
        -o "$(w "$out")" --target "$target" --console --uac as-invoker) >"$out.build" 2>&1 || status=$?
    fi
    check test "$status" = 0
    [ "$status" = 0 ] || sed 's/^/    /' "$out.build"
    status=0
    if [ "$target" = windows ]; then
      env PATH=$bare_path "$wine_run" "$out" one two >"$out.run" 2>&1 || status=$?
    else
      chmod +x "$out"   # the Windows tool writes files without modes
      "$out" one two >"$out.run" 2>&1 || status=$?
    fi
    check test "$status" = 0
    check has "$out.run" "hello: run_code with 3 argument(s)"
    check has "$out.run" "greeting.txt: Hello from the unpacked data folder."
  done
done
check cmp "$tmp/out/linux/hello-windows" "$tmp/out/windows/hello-windows"
check cmp "$tmp/out/linux/hello-native" "$tmp/out/windows/hello-native"

say "$passes passed, $fails failed"
[ "$fails" = 0 ]
