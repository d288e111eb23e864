#!/usr/bin/env bash
# Configures (once) and builds into build/ with Ninja: the targets named (with what they need),
# or the whole tree when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# Warnings are errors when LOCKSERVER_WERROR=ON (the test command sets it).
werror=${LOCKSERVER_WERROR:-OFF}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DLOCKSERVER_WERROR="$werror"
elif ! grep -qx "LOCKSERVER_WERROR:BOOL=$werror" "$build_dir/CMakeCache.txt"; then
  cmake -B "$build_dir" -DLOCKSERVER_WERROR="$werror" >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" "${targets[@]}" -- -j"$(nproc)"
