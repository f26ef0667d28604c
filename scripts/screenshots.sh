#!/usr/bin/env bash
# Pictures of the desktop program's windows for a look by eye: the main
# window, the About box and a message box, taken under a virtual X server.
# Usage: scripts/screenshots.sh [build-folder] [output-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-screenshots}
program="$build/bin/lockvane"
if [[ ! -x "$program" ]]; then
  echo "no $program: build the desktop program first" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A private settings file and runtime folder, so a running copy of the
# program (or its settings) is left alone.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 700 "$scratch"

XDG_RUNTIME_DIR="$scratch" LOCKVANE_REGISTRY="$scratch/registry" LOCKVANE_SCREENSHOT_DIR="$out" \
  timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$program"
ls -l "$out"/*.png
