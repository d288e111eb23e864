#!/usr/bin/env bash
# Measures an older build of lockserver beside the current one, against the same floor, runs
# alternating. By default the older build is the commit before the change that made each
# request's record store writes one prepared transaction (IssueCard with the store on, before
# and after); BEFORE_COMMIT=<commit> picks another one. The older tree is checked out with git
# worktree under build-before/ and only lockserver and its encoder library are built there.
# Usage: [BEFORE_COMMIT=<commit>] scripts/bench-before.sh [seconds-per-run [rounds]]
set -euo pipefail
cd "$(dirname "$0")/.."
# The first parent of the merge that brought in the encoder station and the one-transaction
# record store.
before_commit=$(git rev-parse --verify "${BEFORE_COMMIT:-eeda2d4005ee988d92ccf53b76dbe8c916681e4c}^{commit}")
scripts/install-deps.sh
scripts/build.sh
tree=build-before/$before_commit
if [ ! -d "$tree/src" ]; then
  git worktree add --detach "$tree/src" "$before_commit"
fi
cmake -S "$tree/src" -B "$tree/build" -G Ninja -DLOCKSERVER_BENCH=OFF >/dev/null
cmake --build "$tree/build" --target lockserver qxlocksdk
echo "== bench_throughput, LOCKSERVER_BEFORE: ${before_commit:0:12}"
LOCKSERVER_BEFORE="$PWD/$tree/build/deploy/lockserver" build/bench/bench_throughput "$@"
