#!/usr/bin/env bash
# Starts the desktop application from a build folder (default build/release). Without a display
# (no DISPLAY or WAYLAND_DISPLAY) it runs inside a virtual X server (Xvfb).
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
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$program"
