#!/usr/bin/env bash
# exec-warnings-test.sh TOOL SDK GUI_PROGRAM CONSOLE_PROGRAM
# A Windows program shipped with --exec: onefile build warns when the program's subsystem and
# the launcher's differ (a GUI program in a --console launcher, a console program in a windowed
# one) and says nothing when they match; the launcher is written either way.
set -euo pipefail
tool=$1 sdk=$2 gui=$3 console=$4
work=$(mktemp -d)
cleanup() { case $work in /tmp/*|"${TMPDIR:-/tmp}"/*) rm -rf -- "$work" ;; esac; }
trap cleanup EXIT
passed=0 failed=0
check() {  # name program launcher-option expected-warning (empty: none)
  local name=$1 program=$2 option=$3 expected=$4
  rm -rf -- "$work/app" "$work/out.exe"
  mkdir "$work/app"
  cp "$program" "$work/app/prog.exe"
  if ! PATH=/nonexistent "$tool" build "$work/app" --exec prog.exe -o "$work/out.exe" --sdk "$sdk" $option \
       2>"$work/err"; then
    echo "FAIL $name: the build failed: $(cat "$work/err")"; failed=$((failed + 1)); return
  fi
  if [[ ! -s $work/out.exe ]]; then echo "FAIL $name: no launcher"; failed=$((failed + 1)); return; fi
  if [[ -z $expected ]]; then
    if [[ -s $work/err ]]; then echo "FAIL $name: said $(cat "$work/err")"; failed=$((failed + 1)); return; fi
  elif ! grep -qF -- "$expected" "$work/err" || [[ $(wc -l <"$work/err") -ne 1 ]]; then
    echo "FAIL $name: expected one line with '$expected', got: $(cat "$work/err")"; failed=$((failed + 1)); return
  fi
  passed=$((passed + 1))
}
check "GUI program, windowed" "$gui" --windowed ""
check "console program, console" "$console" --console ""
check "GUI program, console" "$gui" --console "warning: the program 'prog.exe' is a GUI program in a --console launcher"
check "console program, windowed" "$console" "" "warning: the program 'prog.exe' is a console program in a windowed launcher"
echo "exec-warnings-test: $passed passed, $failed failed"
