#!/usr/bin/env bash
# The 32-bit encoder host's stage: every test case that runs the encoder host, with the 32-bit
# host and the 32-bit builds of our DLLs (build/windows/x86/) under Wine's 32-bit loader. These
# cases are named ".../Dll32" and are skipped in other runs; LOCKSERVER_TEST_WINE32=1 turns them
# on, and then a case whose loader does not run fails. Where this kernel runs no 32-bit program,
# the loader runs through qemu-user in a private user and mount namespace with its own binfmt
# entry (scripts/i386-namespace.sh): nothing is registered system-wide.
# Expects the build done (BUILD_DIR, default build). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --wine32
build=${BUILD_DIR:-build}
say() { echo "32-bit encoder host: $*"; }
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  say "FAILED: no build in $build (scripts/build.sh makes it)" >&2
  exit 1
fi

export QT_QPA_PLATFORM=offscreen LOCKSERVER_TEST_WINE32=1
# A case waits for its own deadlines; the timeout only ends one that Wine leaves hanging.
run=(ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 --no-tests=error -R '/Dll32' "$@")
if scripts/i386-probe.sh; then
  how="run by this kernel directly"
else
  how="through qemu-user in a private namespace"
  run=(scripts/i386-namespace.sh "${run[@]}")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
binfmt_before=$(ls /proc/sys/fs/binfmt_misc)
start=$SECONDS
status=0
"${run[@]}" 2>&1 | tee "$log" || status=$?
took=$((SECONDS - start))

if [ "$(ls /proc/sys/fs/binfmt_misc)" != "$binfmt_before" ]; then
  say "FAILED: the system-wide binfmt_misc entries changed during the run" >&2
  exit 1
fi
# A case that skips here has not run the 32-bit host: the stage does not count it as passed.
skipped=$(grep -c '(Skipped)$' "$log" || true)
if [ "$status" -ne 0 ] || [ "$skipped" -ne 0 ]; then
  say "FAILED after ${took} s ($how): ctest exit status $status, $skipped cases skipped" >&2
  exit 1
fi
passed=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log")
if [ -z "$passed" ]; then
  say "FAILED after ${took} s ($how): no ctest summary" >&2
  exit 1
fi
say "$passed tests passed in ${took} s ($how)"
