#!/usr/bin/env bash
# Starts the desktop application from a build folder (default build/release). Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it runs inside a virtual X server (Xvfb) of its own, which is
# stopped when the application ends or is interrupted (Ctrl-C); it leaves no files behind.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
program="$build/shell/quillora"
if [ ! -x "$program" ]; then
  echo "No $program; build it first (make run does)." >&2
  exit 1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi
echo "No display found: starting Quillora under Xvfb (stop it with Ctrl-C)." >&2

# Xvfb picks a free display number and writes it to the pipe; it accepts local clients only
# and needs no authority file.
display_pipe=$(mktemp -u "${TMPDIR:-/tmp}/quillora-display.XXXXXX")
mkfifo -m 600 "$display_pipe"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1920x1080x24 3>"$display_pipe" 2>/dev/null &
xvfb=$!
app=""
stop() {
  trap - EXIT INT TERM
  [ -n "$app" ] && kill -TERM "$app" 2>/dev/null && wait "$app" 2>/dev/null
  kill -TERM "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -f "$display_pipe"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT
read -r display <"$display_pipe"
rm -f "$display_pipe"
DISPLAY=":$display" "$program" &
app=$!
status=0
wait "$app" || status=$?
app=""
exit "$status"
