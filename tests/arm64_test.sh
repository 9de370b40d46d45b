#!/bin/bash
# arm64_test.sh - inspect the arm64 package, then run its binary on Debian's
# arm64 kernel in an emulated arm64 machine with a kernel-made DualShock 4.
# SPDX-License-Identifier: MIT
#
# usage: arm64_test.sh SOURCE_DIR DEB KERNEL_DIR USERLAND_DIR

set -euo pipefail

source_dir="$1"
deb="$2"
kernel_dir="$3"
userland="$4"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

info="$(dpkg-deb --info "$deb")"
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = padquell ] || fail "package name: $info"
[ "$(field Architecture)" = arm64 ] || fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" =~ ^bluez,\ libc6\ \(\>=\ 2\.[0-9]+\)$ ]] || fail "Depends: $(field Depends)"
[ "$(field Recommends)" = libudev1 ] || fail "Recommends: $(field Recommends)"

contents="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)"
expected="$(printf '%s\n' ./usr/bin/padquell ./usr/share/man/man1/padquell.1 \
	./usr/lib/systemd/user/padquell.service ./usr/share/doc/padquell/copyright | sort)"
[ "$contents" = "$expected" ] || fail "contents: $contents"

dpkg-deb -x "$deb" "$tmp/root"
binary="$tmp/root/usr/bin/padquell"
machine="$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')"
[ "$machine" = AArch64 ] || fail "the binary is for $machine"
dynamic="$(readelf -d "$binary")"
needed="$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')"
[ "$needed" = "libc.so.6 libm.so.6 " ] || fail "the binary needs: $needed"
if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then
	fail "the packaged binary carries a private library path"
fi
echo "arm64 package $(basename "$deb"): ok (Depends: $(field Depends); needs $needed)"

python3 "$source_dir/tests/kernel/vm.py" --arch=arm64 --userland="$userland" "$kernel_dir" \
	python3 "$source_dir/tests/kernel/arm64_checks.py" "$source_dir/tests/fake/bluetoothctl" "$binary"
