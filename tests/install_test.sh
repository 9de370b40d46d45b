#!/bin/bash
# install_test.sh - install into a DESTDIR and into a home's ~/.local, verify
# the user unit where the user manager looks, check that its command line
# delivers lines at once and stops on SIGTERM, and uninstall.
# SPDX-License-Identifier: MIT
#
# usage: install_test.sh BUILD_DIR PAD_DRIVER

set -euo pipefail

build="$1"
driver="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=user_unit.sh
source "$(dirname "$0")/user_unit.sh"

installed=(bin/padquell share/man/man1/padquell.1.gz lib/systemd/user/padquell.service
	share/doc/padquell/copyright share/doc/padquell/changelog.gz)

# DESTDIR install: the files, and the binary runs from there.
DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr/local >/dev/null
for f in "${installed[@]}"; do
	[ -f "$tmp/stage/usr/local/$f" ] || fail "missing /usr/local/$f under DESTDIR"
done
grep -qx 'ExecStart=/usr/local/bin/padquell' \
	"$tmp/stage/usr/local/lib/systemd/user/padquell.service" ||
	fail "the unit does not start /usr/local/bin/padquell"
status=0
out="$(timeout --preserve-status -s TERM 1 "$tmp/stage/usr/local/bin/padquell" </dev/null)" || status=$?
[ "$status" -eq 0 ] || fail "installed binary ended with status $status"
[[ "$out" == "===================================="$'\n'" Padquell"* ]] ||
	fail "installed binary printed: $out"

# A user's own install: HOME/.local, where the user manager looks for units
# in share/systemd/user, not lib/systemd/user.
home="$tmp/home"
mkdir -p "$home"
prefix="$home/.local"
installed=(bin/padquell share/man/man1/padquell.1.gz share/systemd/user/padquell.service
	share/doc/padquell/copyright share/doc/padquell/changelog.gz)
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in "${installed[@]}"; do
	[ -f "$prefix/$f" ] || fail "missing ~/.local/$f"
done
outside="$(grep -v "^$home/" "$build/install_manifest.txt" || true)"
[ -z "$outside" ] || fail "installed outside the home: $outside"
unit="$prefix/share/systemd/user/padquell.service"
grep -qx "ExecStart=$prefix/bin/padquell" "$unit" || fail "the unit does not start ~/.local/bin/padquell"

check_user_unit "$home" "$unit"

# The unit's command line, under a pipe, delivers each line at once.
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
read -r -a command <<<"$exec_start"
[ -x "${command[0]}" ] && [ -x "${command[-1]}" ] || fail "ExecStart not runnable: $exec_start"
mkfifo "$tmp/out"
LD_PRELOAD="$driver" PADQUELL_TEST_START_PADS="Line Pad" "${command[@]}" >"$tmp/out" </dev/null &
pid=$!
got=""
exec 3<"$tmp/out"
while IFS= read -r -t 5 line <&3; do
	if [ "$line" = "Controller connected: Line Pad" ]; then
		got=yes
		break
	fi
done
kill -TERM "$pid"
wait "$pid" || fail "the unit's command ended with status $?"
exec 3<&-
[ -n "$got" ] || fail "no \"Controller connected\" line while running under a pipe"

# Uninstall removes every file the last install put in place.
cmake --build "$build" --target uninstall >/dev/null
left="$(find "$home" -type f)"
[ -z "$left" ] || fail "uninstall left: $left"
echo "install, unit and uninstall: ok"
