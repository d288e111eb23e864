#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with address and undefined-behaviour checks) into
# build-fuzz/ and runs each one for FUZZ_SECONDS (default 30) from its checked-in seed corpus.
# A crash, leak, hang, or sanitizer report fails the run; its input lands in build-fuzz/artifacts/.
# Usage: scripts/fuzz.sh [TARGET...]   (targets: intake doorhandler memberhandler policehandler
#                                       inifile datetime fiasframer; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
targets=("$@")
[ ${#targets[@]} -eq 0 ] &&
  targets=(intake doorhandler memberhandler policehandler inifile datetime fiasframer)

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DLOCKSERVER_FUZZ=ON \
    -DLOCKSERVER_WERROR="${LOCKSERVER_WERROR:-OFF}"
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}" -- -j"$(nproc)"

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  echo "== fuzz_$t for ${seconds}s"
  # New inputs go to the work folder; the checked-in seeds are only read.
  status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "tests/fuzz/corpus/$t" > "$build/fuzz_$t.log" 2>&1 || status=$?
  grep -E '^(INFO: seed|stat::number_of_executed_units|SUMMARY)|ERROR|runtime error' \
    "$build/fuzz_$t.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$build/fuzz_$t.log" >&2
    echo "fuzz_$t failed (exit $status); the input is in $build/artifacts/" >&2
    exit 1
  fi
done
