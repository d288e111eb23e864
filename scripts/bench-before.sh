#!/usr/bin/env bash
# Measures IssueCard with the record store on, before and after the change that made each
# request one prepared transaction: builds lockserver as it was at the commit before that
# change (in a git worktree under build-before/), then runs bench_throughput with it beside
# the current build, against the same floor, runs alternating.
# Usage: scripts/bench-before.sh [seconds-per-run [rounds]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The first parent of the merge that brought in the encoder station and the one-transaction
# record store.
before_commit=${BEFORE_COMMIT:-eeda2d4005ee988d92ccf53b76dbe8c916681e4c}
scripts/install-deps.sh
scripts/build.sh
tree=build-before/src
if [ ! -d "$tree" ]; then
  git worktree add --detach "$tree" "$before_commit"
fi
cmake -S "$tree" -B build-before/build -G Ninja -DLOCKSERVER_BENCH=OFF >/dev/null
cmake --build build-before/build --target lockserver qxlocksdk
LOCKSERVER_BEFORE="$PWD/build-before/build/deploy/lockserver" build/bench/bench_throughput "$@"
