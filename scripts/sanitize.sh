#!/usr/bin/env bash
# Builds and runs the test suite under the sanitizers, each in a build folder of its own:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite
#   build-tsan/  ThreadSanitizer, the threaded tests (listener, service core, handlers, record
#                store, the FIAS controller, the service end to end); the window tests are left out, as Debian's Qt
#                is not built for it
# Any sanitizer report fails the run. Usage: scripts/sanitize.sh [asan|tsan]...
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)
supp="$PWD/tests/sanitizers"
# The load test's 30 s prove no more under a sanitizer than 10 s do; the installation tests
# check files, not code, and run in the plain suite.
export LOCK_LOAD_SECONDS=10
# Their allocators hold freed memory back (leaks are LeakSanitizer's to find), so resident
# memory after the load says nothing there.
export LOCK_LOAD_RSS_SLACK_MB=1024

configure() {  # folder sanitizers
  if [ ! -f "$1/build.ninja" ]; then
    # Light optimisation and line tables only: half the build time of a full debug build, and
    # every report still names file and line.
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DLOCKSERVER_SANITIZE="$2" -DLOCKSERVER_BENCH=OFF \
      -DLOCKSERVER_WERROR="${LOCKSERVER_WERROR:-OFF}"
  fi
}

for kind in "${kinds[@]}"; do
  case "$kind" in
    asan)
      configure build-asan address,undefined
      cmake --build build-asan -- -j"$(nproc)"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 QT_QPA_PLATFORM=offscreen \
        ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -LE install
      ;;
    tsan)
      configure build-tsan thread
      threaded=(test_net test_service test_doorlockservice test_member test_police test_fias test_e2e)
      cmake --build build-tsan --target "${threaded[@]}" lockserver lockctl qxsim -- -j"$(nproc)"
      TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
        ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" \
          -L '^(net|service|doorlockservice|member|police|fias|e2e)$'
      ;;
    *) echo "unknown sanitizer run '$kind' (asan or tsan)" >&2; exit 1 ;;
  esac
done
