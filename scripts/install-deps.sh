#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when some are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n
  libasio-dev libpugixml-dev libsqlite3-dev libsodium-dev libpq-dev
  postgresql util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-wqy-microhei sqlite3
  clang libclang-rt-14-dev
  xvfb xauth imagemagick
  qt6-svg-dev
  help2man lintian desktop-file-utils systemd dpkg-dev fakeroot file
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
