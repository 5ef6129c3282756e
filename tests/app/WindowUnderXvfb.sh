#!/usr/bin/env bash
# The window starts on a private Xvfb server, shows itself, leaves a screenshot in the test's
# output folder, and ends cleanly on SIGTERM (boot ended, exit 0). Usage: WindowUnderXvfb.sh VELTRIN OUTDIR
set -euo pipefail
veltrin="$1"
out="$2"
mode="${3:-}"
# Every program below comes from scripts/setup; a missing one is named rather than taken for a
# window that never appeared.
for program in Xvfb xwininfo ffmpeg; do
  command -v "$program" >/dev/null || { echo "$program is not installed (scripts/setup installs it)"; exit 1; }
done
mkdir -p "$out"
root="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# Other tests start servers of their own meanwhile with -displayfd, which tries the numbers
# from 0 up; twice, in the full parallel run, the window then found no server on the number
# this test's -displayfd server had named. This server takes a number far above theirs (the
# next one when it is held) and must answer a client before the window is started on it.
# The server that answers must be this one, as its lock file says: a server another program
# started on the same number (this very test, run from another build tree at once) answers
# as well, and may be gone before the window starts.
display=""
first=$((200 + $$ % 500))
for number in $(seq "$first" $((first + 9))); do
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    if DISPLAY=":$number" xwininfo -root >/dev/null 2>&1 &&
      [ "$(tr -d ' \n' <"/tmp/.X$number-lock" 2>/dev/null)" = "$xvfb_pid" ]; then
      display=":$number"
      break
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break  # the number is held: the server gave up
    sleep 0.1
  done
  [ -n "$display" ] && break
  kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -n "$display" ] || { echo "no Xvfb display started"; cat "$root/xvfb.log"; exit 1; }

# The sample show of scripts/run: one channel playing the street video, opened as "open with" does.
show=()
sample=/usr/share/doc/opencv-doc/examples/data/vtest.avi
if [ -r "$sample" ]; then
  mkdir -p "$root/sample.veltrin/media"
  cp "$sample" "$root/sample.veltrin/media/vtest.avi"
  cat >"$root/sample.veltrin/settings.json" <<JSON
{"channels": [{"id": "5A3C1E2D-0B4F-4C6A-9D8E-7F1A2B3C4D5E", "name": "Sample",
  "source": {"kind": "media", "identifier": "media/vtest.avi", "displayName": "vtest.avi"}}]}
JSON
  show=("$root/sample.veltrin")
fi

# libxkbcommon-x11 reads a counted, unterminated name with strndup, which AddressSanitizer's
# strict string checks take for an overrun; the bound is respected, so the window runs
# without that one check.
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ASAN_OPTIONS="${ASAN_OPTIONS:-}:strict_string_checks=0" DISPLAY="$display" HOME="$root" XDG_CONFIG_HOME="$root/config" \
  XDG_STATE_HOME="$root/state" XDG_DOCUMENTS_DIR="$root/Documents" VELTRIN_RENDER_BACKEND=cpu \
  DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/veltrin-no-bus" \
  "$veltrin" "${show[@]}" >"$root/app.log" 2>&1 &
app_pid=$!

shown=0
for _ in $(seq 300); do
  if DISPLAY="$display" xwininfo -root -tree 2>"$root/xwininfo.log" | grep -q '"Veltrin"'; then shown=1; break; fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$shown" != 1 ]; then
  echo "the window did not appear"; cat "$root/xwininfo.log" "$root/app.log"; exit 1
fi
# The channel's first statistics line says frames went through the engine and the renderer.
for _ in $(seq 300); do
  grep -q '^.*\[Sample\] out ' "$root/state/Veltrin/diag.log" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i "$display" -frames:v 1 "$out/window.png"
echo "screenshot: $out/window.png"

if [ "$mode" = --server-ends ]; then
  kill -TERM "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  for _ in $(seq 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then echo "the application still runs 30 s after its X server ended"; exit 1; fi
  wait "$app_pid" || true
  app_pid=""
  if ! grep -q 'kết thúc (' "$root/app.log"; then echo "the application did not end as a quit does"; cat "$root/app.log"; exit 1; fi
  if find "$root/state" -path '*DiagnosticReports*' -type f | grep -q .; then
    echo "a crash report was written"; find "$root/state" -path '*DiagnosticReports*' -type f; cat "$root/app.log"; exit 1
  fi
else
  kill -TERM "$app_pid"
  status=0
  wait "$app_pid" || status=$?
  app_pid=""
  if [ "$status" != 0 ]; then echo "exit status $status"; cat "$root/app.log"; exit 1; fi
fi
if [ -e "$root/state/veltrin/boot-marker" ] || find "$root" -name '*boot*' | grep -q .; then
  echo "the boot marker stayed after a SIGTERM"; find "$root" -name '*boot*'; exit 1
fi
cat "$root/app.log"
echo "window started, screenshot taken, ended cleanly"
