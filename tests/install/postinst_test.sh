#!/usr/bin/env bash
# Runs the package's postinst for "configure" with the system commands it calls replaced by
# stubs that only record their arguments, and checks that a record store that cannot be
# prepared (lockserver --init-db failing, e.g. a PostgreSQL host not reachable yet) leaves the
# installation configured with a message saying what to run later, instead of failing it.
# Usage: postinst_test.sh SOURCE_DIR
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# postinst looks at the real data folder; on a machine where the package is installed the
# --init-db step is rightly skipped, and there is nothing to check.
if [ -e /var/lib/lockserver/Client.db ]; then
  echo "SKIP: /var/lib/lockserver/Client.db exists on this machine"; exit 77
fi

mkdir "$work/stubs"
for command in getent adduser mkdir chown chmod install deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$command" "$work" >"$work/stubs/$command"
done
# runuser: the --init-db run, succeeding or failing as the case asks.
printf '#!/bin/sh\necho "runuser $*" >>"%s/calls"\n[ "$INIT_DB" = ok ] && exit 0\necho "lockserver: could not connect to the record store" >&2\nexit 1\n' \
  "$work" >"$work/stubs/runuser"
chmod +x "$work/stubs/"*

for outcome in ok fails; do
  : >"$work/calls"
  status=0
  env PATH="$work/stubs:$PATH" INIT_DB=$outcome sh "$source/packaging/debian/postinst" configure "" \
    >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 0 ] || fail "$outcome: postinst exits $status: $(cat "$work/err")"
  grep -qx "runuser -u lockserver -- /usr/bin/lockserver --init-db --dir /var/lib/lockserver" \
    "$work/calls" || fail "$outcome: no --init-db run: $(cat "$work/calls")"
  grep -qx "deb-systemd-helper enable lockserver.service" "$work/calls" ||
    fail "$outcome: the service was not enabled after the --init-db step"
  # Each service starts answering this computer only, and the installation says how to widen it.
  for dir in /var/lib/lockserver /var/lib/lockserver-police /var/lib/lockserver-member; do
    [ -e "$dir/Option.ini" ] && continue
    grep -qx "install -m 0600 -o lockserver -g lockserver /usr/share/lockserver/Option.ini.default $dir/Option.ini" \
      "$work/calls" || fail "$outcome: no loopback-only Option.ini for $dir: $(cat "$work/calls")"
  done
  if [ ! -e /var/lib/lockserver/Option.ini ]; then
    [ "$(grep -c AllowedClients "$work/out")" = 1 ] || fail "$outcome: no one line about AllowedClients: $(cat "$work/out")"
  fi
  if [ "$outcome" = ok ]; then
    [ ! -s "$work/err" ] || fail "ok: postinst says: $(cat "$work/err")"
  else
    grep -q "lockserver --init-db --dir /var/lib/lockserver" "$work/err" ||
      fail "fails: no message saying what to run later: $(cat "$work/err")"
  fi
done
echo "postinst test passed"
