#!/bin/bash
# package_test.sh - build a Debian package and inspect it.
# SPDX-License-Identifier: MIT
#
# usage: package_test.sh SOURCE_DIR VERSION shared SDL3_DIR
#        package_test.sh SOURCE_DIR VERSION static STATIC_SDL_PREFIX [KEEP_DIR]
#
# shared: the package for distributions with SDL 3, which depends on it.
# static: the package with SDL 3 linked in, which needs only the C library;
# its binary is left in KEEP_DIR for the test in a virtual machine.

set -euo pipefail

source_dir="$1"
version="$2"
kind="$3"
sdl="$4"
keep="${5:-}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

options=(-DPADQUELL_TESTS=OFF -DPADQUELL_SDL_RPATH=OFF)
case "$kind" in
shared) options+=(-DSDL3_DIR="$sdl") ;;
static) options+=(-DPADQUELL_STATIC_SDL=ON -DCMAKE_PREFIX_PATH="$sdl") ;;
*) fail "unknown kind $kind" ;;
esac
cmake -S "$source_dir" -B "$tmp/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$tmp/build" >/dev/null
(cd "$tmp/build" && cpack -G DEB >/dev/null)

arch="$(dpkg --print-architecture)"
deb="$tmp/build/padquell_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/build"/*.deb 2>/dev/null)"

info="$(dpkg-deb --info "$deb")"
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = padquell ] || fail "package name: $info"
[ "$(field Maintainer)" = "Padquell developers" ] || fail "maintainer: $(field Maintainer)"
[ "$(field Description)" = "disconnect a Bluetooth game controller from the controller itself" ] ||
	fail "short description: $(field Description)"
grep -q '^  Padquell watches the game controllers' <<<"$info" || fail "no long description: $info"

depends="$(field Depends)"
files=(./usr/bin/padquell ./usr/share/man/man1/padquell.1 ./usr/lib/systemd/user/padquell.service)
case "$kind" in
shared)
	[ "$depends" = "libc6 (>= 2.34), libsdl3-0 (>= 3.2), bluez" ] || fail "Depends: $depends"
	;;
static)
	[[ "$depends" =~ ^bluez,\ libc6\ \(\>=\ 2\.[0-9]+\)$ ]] || fail "Depends: $depends"
	[ "$(field Recommends)" = libudev1 ] || fail "Recommends: $(field Recommends)"
	files+=(./usr/share/doc/padquell/copyright)
	;;
esac

contents="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)"
[ "$contents" = "$(printf '%s\n' "${files[@]}" | sort)" ] || fail "contents: $contents"

dpkg-deb -x "$deb" "$tmp/root"
binary="$tmp/root/usr/bin/padquell"
grep -qx 'ExecStart=/usr/bin/padquell' \
	"$tmp/root/usr/lib/systemd/user/padquell.service" || fail "the unit does not start /usr/bin/padquell"
dynamic="$(readelf -d "$binary")"
if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then
	fail "the packaged binary carries a private library path"
fi

if [ "$kind" = static ]; then
	needed="$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')"
	[ "$needed" = "libc.so.6 libm.so.6 " ] || fail "the binary needs: $needed"
	grep -q '^/usr/bin/padquell has SDL 3 linked into it, under the zlib licence' \
		"$tmp/root/usr/share/doc/padquell/copyright" || fail "the copyright file does not name SDL's licence"
	grep -q 'Sam Lantinga' "$tmp/root/usr/share/doc/padquell/copyright" ||
		fail "the copyright file lacks SDL's notice"

	# The binary as users get it: starts, greets, and stops on SIGTERM.
	status=0
	out="$(timeout --preserve-status -s TERM 2 "$binary" </dev/null 2>"$tmp/err")" || status=$?
	[ "$status" -eq 0 ] || fail "the packaged binary ended with status $status: $(cat "$tmp/err")"
	[[ "$out" == "===================================="$'\n'" Padquell"$'\n'* ]] ||
		fail "the packaged binary printed: $out"
	[ ! -s "$tmp/err" ] || fail "the packaged binary wrote to standard error: $(cat "$tmp/err")"
	if [ -n "$keep" ]; then
		mkdir -p "$keep"
		cp "$binary" "$keep/padquell"
	fi
fi
echo "$kind package $(basename "$deb"): ok (Depends: $depends)"
