#!/usr/bin/env bash
# Pictures of every window of the desktop program, frames included, at 1x
# and 2x scale, for a look by eye: the main window (also with a long path
# listed), the Open and folder dialogs, the About box, the settings dialog
# on each page, a message box, the save dialog, the progress window in the
# middle of a run and the success box. Taken under a virtual X server with
# the openbox window manager by the same keyboard tour as the smoke test.
# Usage: scripts/screenshots.sh [build-folder] [output-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-screenshots}
program="$build/bin/lockvane"
grab="$build/bin/gui_screen_grab"
for needed in "$program" "$grab"; do
  if [[ ! -x "$needed" ]]; then
    echo "no $needed: build the desktop program and its tests first" >&2
    exit 1
  fi
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

for scale in 1 2; do
  screen="$((1280 * scale))x$((800 * scale))x24"
  timeout 300 xvfb-run -a -s "-screen 0 $screen" \
    python3 tests/gui/desktop_tour.py --program "$program" --grab "$grab" --scale "$scale" --shots "$out/${scale}x"
done
ls -l "$out"/1x/*.png "$out"/2x/*.png
