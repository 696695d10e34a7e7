#!/usr/bin/env bash
# Starts the desktop application from a build folder (default build/release). Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it runs inside a virtual X server (Xvfb) of its own, which is
# stopped when the application ends or is interrupted (Ctrl-C); it leaves no files behind. The
# exit status is the application's: 0 after Ctrl-C, once it has shut its backend down.
set -uo pipefail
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
# and needs no authority file. It runs in a session of its own, so that Ctrl-C in the terminal
# reaches the application (which then shuts its backend down, still needing its display) and
# this script, but not the display server. It lives until this script stops it: other clients
# (a screenshot tool, xwininfo) may come and go before, beside and after the application; it does
# not reset when its last client leaves (-noreset), as a client connecting during a reset is
# refused.
display_pipe=$(mktemp -u "${TMPDIR:-/tmp}/quillora-display.XXXXXX")
mkfifo -m 600 "$display_pipe"
setsid Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$display_pipe" 2>/dev/null &
xvfb=$!
app=""
status=0

# Runs once, at the application's end or at INT or TERM: asks the application to stop (it
# ignores the request when it is already stopping), waits for its orderly end and takes its exit
# status, then stops the display server.
finish() {
  trap '' INT TERM
  trap - EXIT
  if [ -n "$app" ]; then
    kill -TERM "$app" 2>/dev/null
    wait "$app"
    status=$?
  fi
  kill -TERM "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  rm -f "$display_pipe"
  exit "$status"
}
trap finish INT TERM EXIT

if ! read -r display <"$display_pipe" || [ -z "$display" ]; then
  echo "Xvfb did not start." >&2
  status=1
  finish
fi
rm -f "$display_pipe"
echo "Private display :$display (for example: DISPLAY=:$display import -window root shot.png)." >&2
DISPLAY=":$display" "$program" &
app=$!
wait "$app"
status=$?
app=""
finish
