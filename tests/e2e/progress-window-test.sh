#!/usr/bin/env bash
# The progress window of a Windows launcher under Wine, on a virtual X server of its own:
#
#   progress-window-test.sh WINE_RUN LAUNCHER PICTURE_LAUNCHER WINDOW_HELPER SHOTS_DIR
#
# Both launchers carry 64 MB of incompressible files, whose unpacking under Wine outlasts the
# window's delay; LAUNCHER shows the icon and the texts, PICTURE_LAUNCHER a picture of one colour
# (c83c28) with a white band. The test finds the window by the product's name while the launcher
# unpacks, stops the launcher's process for a screenshot (SHOTS_DIR/progress-window.png, and the
# window alone in progress-window-crop.png; the picture's in progress-picture-crop.png), lets it go on and checks that the window is gone
# once the application runs; then it closes the window of another start as its close button does
# (WM_CLOSE from WINDOW_HELPER) and checks that the run ends with status 1223, its tree removed,
# its application never started.
#
# Everything happens in a throwaway folder (HOME, TMPDIR and a Wine prefix of its own, the X
# server's display chosen by the server), removed at the end. Skips (status 77) where Xvfb,
# xdotool or ImageMagick is missing or no X server can run here.
set -euo pipefail
wine_run=$1 launcher=$2 picture_launcher=$3 helper=$4 shots=$5
passed=0 failed=0
say() { printf 'progress-window-test: %s\n' "$*"; }
skip() { say "SKIP: $*"; exit 77; }
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); say "FAILED: $*"; }

for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs xvfb, xdotool and imagemagick)"
done

work=$(mktemp -d /tmp/onefile-progress-window.XXXXXX)
xvfb_pid=""
finish() {
  if [ -n "$xvfb_pid" ]; then
    WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  case $work in
    /tmp/onefile-progress-window.?*) [ -d "$work" ] && rm -rf -- "$work" ;;
  esac
}
trap finish EXIT

export HOME=$work/home TMPDIR=$work/tmp WINEPREFIX=$work/prefix WINEDEBUG=-all
mkdir -p "$HOME" "$TMPDIR" "$shots"

# The X server picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || skip "Xvfb cannot run here: $(tail -n 2 "$work/xvfb.log" | tr '\n' ' ')"
  sleep 0.1
done
[ -s "$work/display" ] || skip "Xvfb gave no display"
export DISPLAY=:$(head -n 1 "$work/display")

# A fresh prefix on that display. There is no window manager here: Wine draws the windows' frames
# itself, their buttons in Marlett, which Debian's Wine finds only in the prefix's own font folder,
# and leaves the windows unmanaged, since it would otherwise wait two seconds in every
# DestroyWindow for a window manager to confirm the unmapping.
"$wine_run" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
"$wine_run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
if [ -f /usr/share/wine/fonts/marlett.ttf ]; then
  cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
fi
wineserver -p 2>/dev/null || true
"$wine_run" cmd /c exit 0 >/dev/null 2>&1

dos() { printf 'Z:%s' "${1//\//\\}"; }
temp_trees() { find "$WINEPREFIX/drive_c/users" -maxdepth 5 -name 'ZEDA_*' 2>/dev/null; }

# The X window of that exact title, or nothing.
window_of() { xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true; }

# Starts a launcher through the helper in the background; its output goes to $work/$2.out.
start() {
  rm -f "$work/app.pid"
  "$wine_run" "$helper" run "$(dos "$1")" --pid-file "$(dos "$work/app.pid")" --sleep 2000 >"$work/$2.out" 2>&1 &
  started=$!
}

# Waits until the window of title $1 shows (at most 120 s), and stops its process at once, so
# that the unpacking cannot end (and the window go) while the test looks at it: its X id in
# $window, the launcher's process id in $pid. Resume it with `kill -CONT "$pid"`.
await_window() {
  window="" pid=""
  for _ in $(seq 1 1200); do
    window=$(window_of "$1")
    if [ -n "$window" ]; then
      pid=$(xdotool getwindowpid "$window" 2>/dev/null || true)
      if [ -n "$pid" ]; then
        kill -STOP "$pid"
        return 0
      fi
    fi
    kill -0 "$started" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# With the launcher stopped: takes a screenshot as $1 once the window has been drawn (letting the
# launcher run for a tenth of a second at a time until then, at most two seconds in all), and the
# window's place in X, Y, WIDTH, HEIGHT.
shoot_window() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  for _ in $(seq 1 20); do
    import -window root "$1"
    awk "BEGIN { exit !($(brightness "$1" "${WIDTH}x${HEIGHT}+${X}+${Y}") > 0.3) }" && return 0
    kill -CONT "$pid"
    sleep 0.1
    kill -STOP "$pid"
  done
  return 0
}

# The mean brightness (0..1) of a region of a screenshot.
brightness() { convert "$1" -crop "$2" +repage -colorspace Gray -format '%[fx:mean]' info:; }
# The colours of a row or column of pixels (GEOMETRY such as 1x200+640+300), one RRGGBB a line.
pixels() { convert "$1" -crop "$2" +repage -depth 8 txt:- | sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | tr 'A-F' 'a-f'; }

# 1. The window while the launcher unpacks; gone once the application runs.
start "$launcher" shown
if await_window "Probe Progress"; then
  pass
  [ -e "$work/app.pid" ] && fail "the window showed only after the application had started" || pass
  shoot_window "$shots/progress-window.png"
  [ -e "$work/app.pid" ] && fail "the application started before the screenshot" || pass
  # The X window is the whole window, with the frame that Wine draws.
  convert "$shots/progress-window.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/progress-window-crop.png"
  kill -CONT "$pid"
  shown=$(brightness "$shots/progress-window.png" "${WIDTH}x${HEIGHT}+${X}+${Y}")
  awk "BEGIN { exit !($shown > 0.3) }" && pass || fail "the window is not drawn (mean brightness $shown)"
  # Centred on the only monitor (1280x800), within what Wine's frame takes.
  centre_x=$((X + WIDTH / 2)) centre_y=$((Y + HEIGHT / 2))
  [ "$centre_x" -ge 620 ] && [ "$centre_x" -le 660 ] && [ "$centre_y" -ge 370 ] && [ "$centre_y" -le 430 ] && pass ||
    fail "the window is not centred: its middle at $centre_x,$centre_y"
  for _ in $(seq 1 600); do
    [ -e "$work/app.pid" ] && break
    sleep 0.1
  done
  if [ -e "$work/app.pid" ]; then
    pass
    [ -z "$(window_of "Probe Progress")" ] && pass || fail "the window is still there while the application runs"
  else
    fail "the application never started: $(cat "$work/shown.out")"
  fi
else
  fail "no window showed: $(cat "$work/shown.out")"
fi
wait "$started" || true
grep -q '^status=0' "$work/shown.out" && pass || fail "the run ended with $(cat "$work/shown.out")"
[ -z "$(temp_trees)" ] && pass || fail "left behind: $(temp_trees)"

# 2. The picture in place of the icon and the texts.
start "$picture_launcher" picture
if await_window "Probe Picture"; then
  pass
  shoot_window "$work/picture.png"
  kill -CONT "$pid"
  convert "$work/picture.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/progress-picture-crop.png"
  # Down the window's middle: the caption, then the picture (320x200) from the client area's top,
  # its colour, the white band across its middle, its colour again, then the bar below it.
  column=$(pixels "$work/picture.png" "1x${HEIGHT}+$((X + WIDTH / 2))+${Y}")
  top=$(grep -n -m 1 '^c83c28$' <<<"$column" | cut -d: -f1 || true)
  if [ -n "$top" ]; then
    run=$(tail -n "+$top" <<<"$column" | awk '$0 == "c83c28" || $0 == "ffffff" { n++; next } { exit } END { print n + 0 }')
    band=$(tail -n "+$top" <<<"$column" | sed -n '100p')
    row=$(pixels "$work/picture.png" "${WIDTH}x1+${X}+$((Y + top - 1 + 40))" | grep -c '^c83c28$' || true)
    [ "$run" -eq 200 ] && pass || fail "the picture is $run pixels high, not 200"
    [ "$band" = "ffffff" ] && pass || fail "the picture's band is $band, not white"
    [ "$row" -eq 320 ] && pass || fail "the picture is $row pixels wide, not 320"
  else
    fail "the picture's colour is nowhere down the window's middle"
  fi
else
  fail "no window showed: $(cat "$work/picture.out")"
fi
wait "$started" || true
grep -q '^status=0' "$work/picture.out" && pass || fail "the run ended with $(cat "$work/picture.out")"

# 3. Closing the window cancels the run: status 1223, nothing left, no application.
start "$launcher" cancelled
if await_window "Probe Progress"; then
  pass   # stopped, so that the close comes while it unpacks, however slow the helper's start
  closed=$("$wine_run" "$helper" close "Probe Progress" 2>&1 | tr -d '\r' || true)
  kill -CONT "$pid"
  [ "$closed" = "closed" ] && pass || fail "the helper did not close the window: $closed"
else
  fail "no window showed: $(cat "$work/cancelled.out")"
fi
wait "$started" || true
grep -q '^status=1223' "$work/cancelled.out" && pass || fail "the cancelled run ended with $(cat "$work/cancelled.out")"
[ ! -e "$work/app.pid" ] && pass || fail "the application of the cancelled run started"
[ -z "$(temp_trees)" ] && pass || fail "the cancelled run left: $(temp_trees)"
[ -z "$(window_of "Probe Progress")" ] && pass || fail "the window is still there"

say "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
