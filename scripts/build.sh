#!/usr/bin/env bash
# Configures (once) and builds into build/ with Ninja: the targets named (with what they need),
# or the whole tree when none is named.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
# Warnings are errors when LOCKSERVER_WERROR=ON (the test command sets it); unset, the folder
# keeps what it was configured with, so that switching between the commands rebuilds nothing.
werror=${LOCKSERVER_WERROR:-}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    ${werror:+-DLOCKSERVER_WERROR="$werror"}
elif [ -n "$werror" ] && ! grep -qx "LOCKSERVER_WERROR:BOOL=$werror" "$build_dir/CMakeCache.txt"; then
  cmake -B "$build_dir" -DLOCKSERVER_WERROR="$werror" >/dev/null
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" "${targets[@]}" -- -j"$(nproc)"
