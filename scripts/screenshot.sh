#!/usr/bin/env bash
# Starts lockserver with its window under Xvfb and saves a screenshot of the screen.
# Usage: scripts/screenshot.sh [OUTPUT.png]   (the data folder is a fresh temporary one)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshot.png}")
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export QXSIM_DIR="$data/sim"
xvfb-run -a -s "-screen 0 1024x700x24" bash -c '
  "$0" --dir "$1" & pid=$!
  sleep 3
  import -window root "$2"
  kill -9 $pid
' "${BUILD_DIR:-build}/deploy/lockserver" "$data" "$out"
echo "$out"
