#!/usr/bin/env bash
# Pictures of lockserver's window under Xvfb.
# Usage: scripts/screenshot.sh [OUTPUT.png [LOCKSERVER ARGUMENTS...]]
#          starts lockserver with its window and saves the screen (the data folder is a fresh
#          temporary one; e.g. --kind member)
#        scripts/screenshot.sh --docs
#          makes the pictures of the window and its dialogs that docs/ shows, in docs/images/,
#          from the real forms (the program docscreenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--docs" ]; then
  scripts/build.sh docscreenshots >/dev/null
  mkdir -p docs/images
  # The forms are drawn by the window system's own Qt plugin with the fonts installed for the
  # window (fonts-wqy-microhei), as a desk sees them.
  xvfb-run -a -s "-screen 0 1024x700x24" env QT_QPA_PLATFORM=xcb \
    "${BUILD_DIR:-build}/tests/docscreenshots" "$PWD/docs/images"
  exit 0
fi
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
