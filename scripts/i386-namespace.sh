#!/usr/bin/env bash
# Runs a command where 32-bit x86 Linux programs run through qemu-user, on a kernel that runs
# none itself: in a private user and mount namespace with a binfmt_misc of its own, in which one
# entry hands i386 ELF executables to /usr/bin/qemu-i386. The entry ends with the namespace;
# nothing is registered system-wide. Needs qemu-user 10 (scripts/install-deps.sh --wine32).
# Usage: scripts/i386-namespace.sh COMMAND [ARG...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
qemu=/usr/bin/qemu-i386
[ -x "$qemu" ] || { echo "$0: no $qemu (scripts/install-deps.sh --wine32 installs it)" >&2; exit 1; }

# Inside the namespace, as its root: mount the namespace's own binfmt_misc, register the entry
# (the kernel reads the \x escapes itself; F opens qemu at once, so that later mounts cannot
# hide it), then run the command. $0 is qemu's path.
# shellcheck disable=SC2016  # expanded by the shell inside the namespace
inside='
set -e
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
magic="\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
mask="\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
echo ":lockserver-i386:M::$magic:$mask:$0:F" >/proc/sys/fs/binfmt_misc/register
exec "$@"
'
# Root and every id below 65536 map to themselves, so that what runs inside may still become
# another user (the encoder host runs as nobody when its program is root). unshare maps only
# root by itself: the map is written from here, and the inside waits for it.
unshare --user --mount --fork bash -c 'until grep -q . /proc/self/uid_map; do sleep 0.02; done
'"$inside" "$qemu" "$@" &
child=$!
until echo "0 0 65536" 2>/dev/null >"/proc/$child/uid_map"; do
  kill -0 "$child" 2>/dev/null || break
  sleep 0.02
done
echo "0 0 65536" >"/proc/$child/gid_map"
status=0
wait "$child" || status=$?
exit "$status"
