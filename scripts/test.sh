#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the whole suite through ctest, the
# 32-bit encoder host's cases (scripts/test-wine32.sh), then the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and its threaded part under ThreadSanitizer
# (scripts/sanitize.sh), then every fuzz target for FUZZ_SECONDS (default 30, scripts/fuzz.sh).
# QUICK=1 runs the plain suite and the 32-bit stage only. Extra arguments go to the plain ctest
# run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Every build of the test command treats a warning as an error.
export LOCKSERVER_WERROR=ON
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
scripts/test-wine32.sh
if [ "${QUICK:-0}" != 1 ]; then
  scripts/sanitize.sh asan tsan
  scripts/fuzz.sh
fi
