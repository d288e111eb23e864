#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what an installation is: the file list,
# every program's --version, the encoder library found through the run path, the data folder of
# an installed program, the service units (systemd-analyze verify), the desktop entry and the
# manual pages.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION LIBDIR
set -euo pipefail
build=$1 source=$2 version=$3 libdir=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

# Exactly the expected files.
sed "s|@LIBDIR@|$libdir|" "$source/tests/install/expected-files.txt" | sort >"$work/expected"
(cd "$prefix" && find . -type f -o -type l) | sed 's|^\./||' | sort >"$work/actual"
diff -u "$work/expected" "$work/actual" || fail "installed file list differs (- expected, + installed)"

# Every program runs from the prefix, the library found through the run path.
for program in lockserver lockctl qxsim lockdemo fiaspms; do
  out=$(env -u LD_LIBRARY_PATH QT_QPA_PLATFORM=offscreen "$prefix/bin/$program" --version) ||
    fail "$program --version exits with $?"
  [ "$out" = "$program $version" ] || fail "$program --version says '$out'"
done
# Tool output is captured before grep -q reads it: with pipefail, a grep that stops at its first
# match would fail the pipeline whenever the writer is still writing (SIGPIPE).
libs=$(ldd "$prefix/bin/lockserver")
grep -q "libqxlocksdk.so => $prefix/bin/../$libdir/lockserver/libqxlocksdk.so" <<<"$libs" ||
  { echo "$libs"; fail "lockserver does not find the encoder library in its private folder"; }
grep -q "RUNPATH.*\[\$ORIGIN:\$ORIGIN/../$libdir/lockserver\]" <<<"$(readelf -d "$prefix/bin/lockdemo")" ||
  fail "lockdemo has no run path to the encoder library it loads"
# An empty or relative run-path entry is the current folder, or relative to it, for the loader.
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q "ELF" || continue
  dynamic=$(readelf -d "$file")
  paths=$(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' <<<"$dynamic")
  [ -z "$paths" ] && continue
  IFS=: read -r -a entries <<<"$paths:"
  [ "$paths" = "${paths%:}" ] && [ "$paths" = "${paths#:}" ] && [[ "$paths" != *::* ]] ||
    fail "$file has an empty run-path entry: $paths"
  for entry in "${entries[@]}"; do
    [[ "$entry" == /* || "$entry" == '$ORIGIN' || "$entry" == '$ORIGIN/'* ]] ||
      fail "$file has a relative run-path entry: $paths"
  done
done < <(find "$prefix" -type f -print0)

# An installed program keeps its data in the per-user state folder and says so; --dir wins.
out=$(env XDG_STATE_HOME="$work/state" QXSIM_DIR="$work/sim" "$prefix/bin/lockserver" --init-db)
grep -qx "lockserver: data folder $work/state/lockserver/" <<<"$out" || fail "no state folder announced: $out"
[ -f "$work/state/lockserver/Client.db" ] || fail "Client.db not in the state folder"
[ ! -e "$prefix/bin/Client.db" ] || fail "Client.db written beside the program"
out=$(env XDG_STATE_HOME="$work/state" "$prefix/bin/lockserver" --init-db --dir "$work/given")
[ "$out" = "Created $work/given/Client.db" ] || fail "--dir does not win: $out"

# lockdemo too (its window then runs on the offscreen platform until the timeout ends it).
(umask 022; timeout 5 env QT_QPA_PLATFORM=offscreen XDG_STATE_HOME="$work/state" QXSIM_DIR="$work/sim" \
  "$prefix/bin/lockdemo" >"$work/lockdemo.out" 2>&1) || true
grep -qx "lockdemo: data folder $work/state/lockdemo" "$work/lockdemo.out" ||
  fail "lockdemo announces no state folder: $(cat "$work/lockdemo.out")"
[ -d "$work/state/lockdemo" ] || fail "lockdemo made no state folder"
[ "$(stat -c %a "$work/state/lockdemo")" = 750 ] || fail "lockdemo's state folder is $(stat -c %a "$work/state/lockdemo")"

# The units: one per kind, each with its kind, data folder and the installed program.
for kind in door police member; do
  unit=lockserver.service; state=lockserver
  [ "$kind" = door ] || { unit=lockserver-$kind.service; state=lockserver-$kind; }
  file=$prefix/lib/systemd/system/$unit
  grep -qx "ExecStart=$prefix/bin/lockserver --headless --kind $kind --dir /var/lib/$state" "$file" ||
    fail "$unit: ExecStart"
  grep -qx "StateDirectory=$state" "$file" || fail "$unit: StateDirectory"
  for line in Type=notify WatchdogSec=30s Restart=on-failure LimitNOFILE=65536 User=lockserver \
              NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes ProtectClock=yes; do
    grep -qx "$line" "$file" || fail "$unit: no $line"
  done
  # The door-lock unit alone reaches an encoder: serial devices only, and what Wine needs for a
  # maker's library; the police and member units lock both away.
  door_only=("Environment=QXSIM_DIR=/var/lib/$state/encoder" DevicePolicy=closed "DeviceAllow=char-ttyS rw"
             "DeviceAllow=char-ttyUSB rw" "DeviceAllow=char-ttyACM rw"
             "RestrictNamespaces=user mnt pid net" PrivateIPC=yes)
  others_only=(PrivateDevices=yes PrivateUsers=yes MemoryDenyWriteExecute=yes SystemCallArchitectures=native
               SystemCallFilter=~@cpu-emulation RestrictNamespaces=yes SystemCallFilter=~@mount)
  if [ "$kind" = door ]; then present=("${door_only[@]}"); absent=("${others_only[@]}")
  else present=("${others_only[@]}"); absent=("${door_only[@]}"); fi
  for line in "${present[@]}"; do grep -qx -- "$line" "$file" || fail "$unit: no $line"; done
  for line in "${absent[@]}"; do ! grep -qx -- "$line" "$file" || fail "$unit: has $line"; done
  # Offline: no running systemd is needed. Any message is a finding.
  msg=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$file" 2>&1) || fail "systemd-analyze verify $unit: $msg"
  [ -z "$msg" ] || fail "systemd-analyze verify $unit: $msg"
  # The sandbox as systemd rates it (0 safest, 10 most exposed): at most 2.5; the door-lock unit
  # at most 2.9, as it must make the namespaces that wall in a maker's library.
  threshold=25
  [ "$kind" = door ] && threshold=29
  report=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze security --offline=true --no-pager --threshold=$threshold "$file" 2>&1) ||
    fail "systemd-analyze security $unit: $(grep -E 'Overall exposure|^✗' <<<"$report")"
  grep -q "Overall exposure level for $unit: [0-2]\.[0-9] " <<<"$report" ||
    fail "systemd-analyze security $unit: $(grep 'Overall exposure' <<<"$report")"
  # In tenths: the police and member units, without an encoder, must rate better than the door.
  exposure=$(sed -n "s/.*Overall exposure level for $unit: \([0-9]*\)\.\([0-9]\) .*/\1\2/p" <<<"$report")
  if [ "$kind" = door ]; then door_exposure=$exposure
  elif [ "$((10#$exposure))" -ge "$((10#$door_exposure))" ]; then
    fail "systemd-analyze security $unit: $exposure tenths, not better than the door-lock unit's $door_exposure"
  fi
done

msg=$(desktop-file-validate "$prefix/share/applications/lockserver.desktop" 2>&1) || fail "desktop-file-validate: $msg"
[ -z "$msg" ] || fail "desktop-file-validate: $msg"

# The manual pages render without warnings and carry the hand-written part.
for program in lockserver lockctl qxsim lockdemo fiaspms; do
  page=$prefix/share/man/man1/$program.1.gz
  msg=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man $program: $msg"
  [ -z "$msg" ] || fail "man $program: $msg"
  source_text=$(zcat "$page")
  grep -q '^\.SH "EXIT STATUS"' <<<"$source_text" || fail "$program(1) has no EXIT STATUS section"
  grep -q -- '\\-\\-version' <<<"$source_text" || fail "$program(1) lacks the options from --help"
done
echo "install test passed"
