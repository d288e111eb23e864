#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when some are missing.
# --wine32: also what the 32-bit encoder host's tests need (scripts/test-wine32.sh): Wine's
# 32-bit loader, and, where this kernel runs no 32-bit program itself, qemu-user 10 from
# Debian 12's backports suite to run it (Debian 12's own qemu 7.2 cannot run Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins qt6-translations-l10n
  libasio-dev libpugixml-dev libsqlite3-dev libsodium-dev libpq-dev libssl-dev openssl
  postgresql util-linux strace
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

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
apt_install() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  apt_install "${missing[@]}"
fi

[ "${1:-}" = --wine32 ] || exit 0
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
qemu_ok() {
  installed qemu-user &&
    dpkg --compare-versions "$(dpkg-query -W -f='${Version}' qemu-user)" ge 1:10
}
need_qemu=0
scripts/i386-probe.sh || need_qemu=1
if installed wine32:i386 && { [ $need_qemu = 0 ] || qemu_ok; }; then exit 0; fi

if [ $need_qemu = 1 ]; then
  echo "Installing for the 32-bit encoder host's tests: the i386 architecture, wine32:i386, and" \
       "qemu-user from bookworm-backports (this kernel runs no 32-bit program itself)"
else
  echo "Installing for the 32-bit encoder host's tests: the i386 architecture and wine32:i386"
fi
dpkg --print-foreign-architectures | grep -qx i386 || "${sudo_cmd[@]}" dpkg --add-architecture i386
if [ $need_qemu = 1 ] && ! grep -rqs bookworm-backports /etc/apt/sources.list /etc/apt/sources.list.d/; then
  printf '%s\n' 'Types: deb' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm-backports' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
fi
"${sudo_cmd[@]}" apt-get update -qq
apt_install wine32:i386
if [ $need_qemu = 1 ]; then apt_install -t bookworm-backports qemu-user; fi
