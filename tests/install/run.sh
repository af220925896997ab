#!/usr/bin/env bash
# The install test, run by scripts/test: a clean clone of the committed tree is built (both
# targets, no tests), installed with `cmake --install build/native` into a temporary prefix and
# then moved away; the installed onefile builds from anywhere without --sdk, and the out-of-tree
# project examples/installed, configured with find_package(Onefile), builds launchers for both
# targets that run (the windows one under Wine).
#   tests/install/run.sh        (from scripts/test; needs scripts/setup to have run)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${ONEFILE_JOBS:-$(nproc)}
say() { printf 'install-test: %s\n' "$*"; }

tmp=$(mktemp -d)
case $tmp in /tmp/tmp.*|"${TMPDIR:-/tmp}"/tmp.*) ;; *) say "unexpected temporary folder '$tmp'"; exit 1;; esac
trap 'rm -rf -- "$tmp"' EXIT
mkdir "$tmp/home" "$tmp/tmp"
export HOME=$tmp/home TMPDIR=$tmp/tmp

rev=$(git -C "$root" rev-parse HEAD)
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
  say "note: uncommitted changes are not part of the clone; it builds $rev"
git clone --quiet --no-checkout "$root" "$tmp/src"
git -C "$tmp/src" checkout --quiet --detach "$rev"
ln -s "$(cd "$root/.deps" && pwd -P)" "$tmp/src/.deps"   # the Windows libraries that setup built

say "building the clone (native and windows, no tests)"
( cd "$tmp/src"
  cmake --preset native -DBUILD_TESTING=OFF --no-warn-unused-cli >/dev/null
  cmake --build --preset native -j "$jobs" >"$tmp/build-native.log" 2>&1 || { tail -30 "$tmp/build-native.log"; exit 1; }
  cmake --preset windows -DBUILD_TESTING=OFF --no-warn-unused-cli >/dev/null
  cmake --build --preset windows -j "$jobs" >"$tmp/build-windows.log" 2>&1 || { tail -30 "$tmp/build-windows.log"; exit 1; } )

prefix=$tmp/prefix
say "cmake --install build/native --prefix $prefix"
cmake --install "$tmp/src/build/native" --prefix "$prefix" >/dev/null
# The source and build trees go away: nothing installed may point into them.
mv "$tmp/src" "$tmp/moved"

fails=0 passes=0
check() { if "$@"; then passes=$((passes + 1)); else say "FAILED: $*"; fails=$((fails + 1)); fi; }
has() { grep -qF -- "$2" "$1" || { say "'$2' not in $1:"; sed 's/^/    /' "$1"; return 1; }; }

# The tool, its CMake package and an SDK per target: the prebuilt launchers (a release build and
# one with debug information), the default icon and manifest. No library to link: nothing of a
# compiler is needed to write a launcher.
for f in bin/onefile lib/cmake/Onefile/OnefileConfig.cmake lib/cmake/Onefile/OnefileConfigVersion.cmake \
         lib/onefile/sdk/native/{sdk.txt,launcher,launcher-debug,icon.png,manifest.xml} \
         lib/onefile/sdk/windows/{sdk.txt,launcher.exe,launcher-debug.exe,icon.png,manifest.xml}; do
  check test -f "$prefix/$f"
done
check test -z "$(find "$prefix" -name '*.a' -o -name '*.o' -o -name '*.h')"

# The installed tool along a PATH that holds nothing else (no compiler, linker or resource
# compiler), from another directory, with no --sdk and no SDK variables, for both targets.
app=$tmp/app winapp=$tmp/winapp
mkdir -p "$app" "$winapp" "$tmp/elsewhere"
cc -shared -fPIC -o "$app/entry.so" "$tmp/moved/examples/installed/entry.c"
x86_64-w64-mingw32-gcc-posix -shared -static-libgcc -o "$winapp/entry.dll" "$tmp/moved/examples/installed/entry.c"
( cd "$tmp/elsewhere"
  env -u ONEFILE_SDK_NATIVE -u ONEFILE_SDK_WINDOWS PATH="$prefix/bin" \
    onefile build "$app" --entry entry.so -o hello --target native
  env -u ONEFILE_SDK_NATIVE -u ONEFILE_SDK_WINDOWS PATH="$prefix/bin" \
    onefile build "$winapp" --entry entry.dll -o hello.exe --target windows --console --uac as-invoker ) || true
check test -x "$tmp/elsewhere/hello"
check test -f "$tmp/elsewhere/hello.exe"
status=0
echo "typed" | "$tmp/elsewhere/hello" a >"$tmp/tool.out" 2>&1 || status=$?
check test "$status" = 7
check has "$tmp/tool.out" "hello from an installed onefile, 2 arguments"
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix} WINEDEBUG=-all
status=0
echo "typed" | "$root/cmake/wine-run" "$tmp/elsewhere/hello.exe" a b >"$tmp/tool-windows.out" 2>&1 || status=$?
check test "$status" = 7
check has "$tmp/tool-windows.out" "hello from an installed onefile, 3 arguments"
# The variable still overrides: a wrong one is an error that names it.
status=0
ONEFILE_SDK_NATIVE=$tmp/nowhere "$prefix/bin/onefile" build "$app" --entry entry.so -o "$tmp/x" \
  --target native 2>"$tmp/override.err" || status=$?
check test "$status" = 1
check has "$tmp/override.err" "no launcher SDK for native at '$tmp/nowhere'"

# The out-of-tree project, natively.
project=$tmp/moved/examples/installed
cmake -S "$project" -B "$tmp/native" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/native" >"$tmp/native.log" 2>&1 || { tail -20 "$tmp/native.log"; exit 1; }
status=0
echo "from stdin" | "$tmp/native/bin/hello_installed" x y >"$tmp/native.out" 2>&1 || status=$?
check test "$status" = 7
check has "$tmp/native.out" "hello from an installed onefile, 3 arguments"
check has "$tmp/native.out" "read: from stdin"

# And for Windows, with a mingw-w64 toolchain file of the usual kind (the project's own is one):
# libraries, headers and packages are looked for below the toolchain's root only, so the prefix
# is no search path there and the package's folder is named itself.
cat >"$tmp/mingw.cmake" <<'TOOLCHAIN'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TOOLCHAIN
cmake -S "$project" -B "$tmp/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tmp/mingw.cmake" \
  -DOnefile_DIR="$prefix/lib/cmake/Onefile" >"$tmp/windows-configure.log" 2>&1 ||
  { tail -20 "$tmp/windows-configure.log"; exit 1; }
cmake --build "$tmp/windows" >"$tmp/windows.log" 2>&1 || { tail -20 "$tmp/windows.log"; exit 1; }
check test -f "$tmp/windows/bin/hello_installed.exe"
status=0
echo "from wine" | "$root/cmake/wine-run" "$tmp/windows/bin/hello_installed.exe" z >"$tmp/windows.out" 2>&1 || status=$?
check test "$status" = 7
check has "$tmp/windows.out" "hello from an installed onefile, 2 arguments"
check has "$tmp/windows.out" "read: from wine"

say "$passes passed, $fails failed"
[ "$fails" = 0 ]
