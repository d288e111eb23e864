#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark. Each one measures its baseline
# in the same run and prints the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
