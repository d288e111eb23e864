#!/usr/bin/env bash
# Starts lockserver with its window under Xvfb and saves a screenshot of the screen.
# Usage: scripts/screenshot.sh [OUTPUT.png [LOCKSERVER ARGUMENTS...]]
#        (the data folder is a fresh temporary one; e.g. --kind member)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshot.png}")
shift || true
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export QXSIM_DIR="$data/sim"
xvfb-run -a -s "-screen 0 1024x700x24" bash -c '
  "$0" --dir "$1" "${@:3}" & pid=$!
  sleep 3
  import -window root "$2"
  kill -9 $pid
' "${BUILD_DIR:-build}/deploy/lockserver" "$data" "$out" "$@"
echo "$out"
