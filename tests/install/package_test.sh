#!/usr/bin/env bash
# Builds the .deb from the build tree with CPack (as scripts/package.sh does) into a temporary
# folder and checks it: control fields, dependencies from the binaries, the file list, the
# maintainer scripts, the units' program path, and lintian without errors.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR VERSION LIBDIR
set -euo pipefail
build=$1 source=$2 version=$3 libdir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
[ "$(basename "$deb")" = "lockserver_${version}_$(dpkg --print-architecture).deb" ] || fail "file name $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = lockserver ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description empty"
# Worked out from the binaries, plus adduser for the maintainer scripts; never our own library.
depends=$(field Depends)
for package in adduser libc6 libqt6widgets6 libqt6svg6 libsqlite3-0 libsodium23 libpugixml1v5; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
! grep -q qxlocksdk <<<"$depends" || fail "Depends names the private library: $depends"
# A font with the Chinese characters of the window's labels, which apt then installs by default.
grep -Eq "(^|, )fonts-wqy-microhei( |,|$)" <<<"$(field Recommends)" ||
  fail "Recommends lacks a CJK font: $(field Recommends)"
# Wine only for a maker's Windows library: suggested, never required.
grep -Eq "(^|, )wine( |,|$)" <<<"$(field Suggests)" || fail "Suggests lacks wine: $(field Suggests)"
! grep -q wine <<<"$depends" || fail "Depends requires Wine: $depends"

# The same files as an installation, under /usr.
sed "s|@LIBDIR@|$libdir|" "$source/tests/install/expected-files.txt" | sed 's|^|usr/|' | sort >"$work/expected"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$work/actual"
diff -u "$work/expected" "$work/actual" || fail "package file list differs (- expected, + packaged)"

mkdir "$work/control" "$work/root"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script: syntax"
done
grep -q -- "--init-db --dir /var/lib/lockserver" "$work/control/postinst" || fail "postinst makes no Client.db"
grep -q "adduser --quiet lockserver dialout" "$work/control/postinst" || fail "postinst: user not in dialout"
grep -q "purge" "$work/control/postrm" || fail "postrm: no purge"
grep -qx "ExecStart=/usr/bin/lockserver --headless --kind door --dir /var/lib/lockserver" \
  "$work/root/usr/lib/systemd/system/lockserver.service" || fail "the unit does not start /usr/bin/lockserver"
grep -q "RUNPATH.*\[\$ORIGIN:\$ORIGIN/../$libdir/lockserver\]" <<<"$(readelf -d "$work/root/usr/bin/lockserver")" ||
  fail "lockserver has no run path to the encoder library"

# Errors fail the test; warnings are printed (README, "Install", lists the accepted ones).
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
! grep -q '^E:' "$work/lintian.log" || fail "lintian reports errors"
echo "package test passed"
