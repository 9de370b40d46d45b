#!/bin/bash
# arm64_test.sh - inspect the Arm packages, run the arm64 binary on Debian's
# arm64 kernel in an emulated arm64 machine with a kernel-made DualShock 4,
# and the armhf binary under user-mode emulation.
# SPDX-License-Identifier: MIT
#
# usage: arm64_test.sh SOURCE_DIR ARM64_DEB KERNEL_DIR USERLAND_DIR
#                      ARMHF_DEB ARMHF_ROOT
#
# ARMHF_ROOT holds armhf's C library unpacked, for qemu-arm-static -L.

set -euo pipefail

source_dir="$1"
arm64_deb="$2"
kernel_dir="$3"
userland="$4"
armhf_deb="$5"
armhf_root="$6"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=release_checks.sh
source "$(dirname "$0")/release_checks.sh"

# Checks the package of architecture $1, whose binary is for machine $2
# (as readelf names it) and loaded by $4, and unpacks it into $tmp/$1.
inspect() {
	local arch="$1" machine="$2" deb="$3" loader="$4" info contents expected binary dynamic needed
	info="$(dpkg-deb --info "$deb")"
	field() { sed -n "s/^ $1: //p" <<<"$info"; }
	[ "$(field Package)" = padquell ] || fail "$arch package name: $info"
	[ "$(field Architecture)" = "$arch" ] || fail "$arch Architecture: $(field Architecture)"
	[[ "$(field Depends)" =~ ^bluez,\ libc6\ \(\>=\ 2\.[0-9]+\),\ libsystemd0\ \(\>=\ ([0-9]+)\)$ ]] ||
		fail "$arch Depends: $(field Depends)"
	[ "${BASH_REMATCH[1]}" -le 249 ] || fail "$arch needs a libsystemd0 newer than 249: $(field Depends)"
	[ "$(field Recommends)" = libudev1 ] || fail "$arch Recommends: $(field Recommends)"

	contents="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)"
	expected="$(printf '%s\n' ./usr/bin/padquell ./usr/share/man/man1/padquell.1.gz \
		./usr/lib/systemd/user/padquell.service ./usr/share/doc/padquell/copyright \
		./usr/share/doc/padquell/changelog.gz | sort)"
	[ "$contents" = "$expected" ] || fail "$arch contents: $contents"

	dpkg-deb -x "$deb" "$tmp/$arch"
	binary="$tmp/$arch/usr/bin/padquell"
	[ "$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')" = "$machine" ] ||
		fail "the $arch binary is for $(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')"
	dynamic="$(readelf -d "$binary")"
	needed="$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')"
	# On Arm the stack protector's guard lives in the dynamic loader, which
	# libc6 holds too.
	[ "$needed" = "$loader libc.so.6 libm.so.6 libsystemd.so.0 " ] || fail "the $arch binary needs: $needed"
	if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then
		fail "the packaged $arch binary carries a private library path"
	fi
	check_lintian "$deb"
	check_hardening "$binary"
	# The RPM made beside it.
	local rpm_file
	rpm_file="$(ls "$(dirname "$deb")"/padquell-*.rpm)"
	check_rpmlint "$rpm_file"
	echo "$arch package $(basename "$deb"): ok (Depends: $(field Depends); needs $needed)"
}

inspect arm64 AArch64 "$arm64_deb" ld-linux-aarch64.so.1
inspect armhf ARM "$armhf_deb" ld-linux-armhf.so.3

# armhf's C library keeps a 32-bit time_t and off_t unless asked otherwise:
# the binary's own calls must be the 64-bit ones, as SDL's are.
imports="$(readelf --dyn-syms -W "$tmp/armhf/usr/bin/padquell" |
	awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)"
for call in __clock_gettime64 __nanosleep64 open64 fopen64; do
	grep -qx "$call" <<<"$imports" || fail "the armhf binary does not call $call"
done
for call in clock_gettime nanosleep open fopen; do
	! grep -qx "$call" <<<"$imports" || fail "the armhf binary calls the 32-bit $call"
done
echo "armhf binary: 64-bit time and file offsets (__clock_gettime64, __nanosleep64, open64, fopen64)"

# armhf: no kernel of its own here, but the binary starts, greets and stops
# on SIGTERM.
# No system bus where it looks: its start says so, in one line, and goes on.
status=0
out="$(DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-bus" XDG_RUNTIME_DIR="$tmp" \
	timeout --preserve-status -s TERM 4 qemu-arm-static -L "$armhf_root" \
	"$tmp/armhf/usr/bin/padquell" </dev/null 2>"$tmp/err")" || status=$?
[ "$status" -eq 0 ] || fail "the armhf binary ended with status $status: $(cat "$tmp/err")"
[[ "$out" == "===================================="$'\n'" Padquell"$'\n'* ]] ||
	fail "the armhf binary printed: $out"
expected="Could not reach the system bus at unix:path=$tmp/no-bus: controllers cannot be disconnected until it runs."
[ "$(cat "$tmp/err")" = "$expected" ] ||
	fail "the armhf binary wrote to standard error: $(cat "$tmp/err")"
echo "armhf binary under qemu-arm-static: banner, status 0 on SIGTERM"

python3 "$source_dir/tests/kernel/vm.py" --arch=arm64 --userland="$userland" "$kernel_dir" \
	python3 "$source_dir/tests/kernel/arm64_checks.py" "$source_dir/tests/fake/bluetoothctl" \
	"$tmp/arm64/usr/bin/padquell"
