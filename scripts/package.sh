#!/usr/bin/env bash
# Builds the Debian package build/package/lockserver_VERSION_ARCH.deb (installs what is missing,
# builds, then CPack's DEB generator with dependencies worked out from the binaries).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build=${BUILD_DIR:-build}
(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$PWD/package")
ls "$build"/package/*.deb
