#!/usr/bin/env bash
# Installs what is missing, builds, deploys lockserver into its folder and starts it there.
# Extra arguments go to lockserver (for example --dir /srv/lock).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The program and what it loads at run time (the encoder libraries and the encoder host),
# not the tests and benchmarks.
scripts/build.sh lockserver
deploy=${BUILD_DIR:-build}/deploy
"$deploy/lockserver" --init-db "$@"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$deploy/lockserver" "$@"
else
  exec "$deploy/lockserver" --headless "$@"
fi
