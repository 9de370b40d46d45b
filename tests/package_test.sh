#!/bin/bash
# package_test.sh - build the packages and inspect them.
# SPDX-License-Identifier: MIT
#
# usage: package_test.sh SOURCE_DIR VERSION shared SDL3_DIR
#        package_test.sh SOURCE_DIR VERSION static STATIC_SDL_PREFIX [KEEP_DIR]
#
# shared: the package for distributions with SDL 3, which depends on it.
# static: the package with SDL 3 linked in, which needs only the C library,
# and the RPM and the home tarball made with it; its binary is left in
# KEEP_DIR for the test in a virtual machine. Both must satisfy lintian and
# hardening-check; with SDL inside, the RPM rpmlint, and a second build in
# another directory must give the same bytes.

set -euo pipefail

source_dir="$1"
version="$2"
kind="$3"
sdl="$4"
keep="${5:-}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=user_unit.sh
source "$(dirname "$0")/user_unit.sh"
# shellcheck source=release_checks.sh
source "$(dirname "$0")/release_checks.sh"

options=(-DPADQUELL_TESTS=OFF -DPADQUELL_SDL_RPATH=OFF)
case "$kind" in
shared) options+=(-DSDL3_DIR="$sdl") ;;
static) options+=(-DPADQUELL_STATIC_SDL=ON -DCMAKE_PREFIX_PATH="$sdl") ;;
*) fail "unknown kind $kind" ;;
esac
# With SDL inside, the build's own list of generators: the package command's.
generators=(-G DEB)
[ "$kind" = static ] && generators=()
build_packages() {
	cmake -S "$source_dir" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
	cmake --build "$1" >/dev/null
	# cpack's generators talk on standard error even when all goes well.
	out="$(cd "$1" && cpack "${generators[@]}" 2>&1)" || fail "cpack: $out"
}
build_packages "$tmp/build"

arch="$(dpkg --print-architecture)"
deb="$tmp/build/padquell_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/build"/*.deb 2>/dev/null)"

info="$(dpkg-deb --info "$deb")"
field() { sed -n "s/^ $1: //p" <<<"$info"; }
[ "$(field Package)" = padquell ] || fail "package name: $info"
[ "$(field Maintainer)" = "Padquell developers <padquell@example.org>" ] ||
	fail "maintainer: $(field Maintainer)"
[ "$(field Description)" = "disconnect a Bluetooth game controller from the controller itself" ] ||
	fail "short description: $(field Description)"
grep -q '^  Padquell watches the game controllers' <<<"$info" || fail "no long description: $info"

depends="$(field Depends)"
files=(./usr/bin/padquell ./usr/share/man/man1/padquell.1.gz ./usr/lib/systemd/user/padquell.service
	./usr/share/doc/padquell/copyright ./usr/share/doc/padquell/changelog.gz)
case "$kind" in
shared)
	[ "$depends" = "libc6 (>= 2.34), libsdl3-0 (>= 3.2), libsystemd0 (>= 241), bluez" ] ||
		fail "Depends: $depends"
	;;
static)
	[[ "$depends" =~ ^bluez,\ libc6\ \(\>=\ 2\.[0-9]+\),\ libsystemd0\ \(\>=\ ([0-9]+)\)$ ]] ||
		fail "Depends: $depends"
	# Ubuntu 22.04's systemd is the oldest that the packages must start with.
	[ "${BASH_REMATCH[1]}" -le 249 ] || fail "libsystemd0 newer than 249 needed: $depends"
	[ "$(field Recommends)" = libudev1 ] || fail "Recommends: $(field Recommends)"
	;;
esac

contents="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)"
[ "$contents" = "$(printf '%s\n' "${files[@]}" | sort)" ] || fail "contents: $contents"

dpkg-deb -x "$deb" "$tmp/root"
binary="$tmp/root/usr/bin/padquell"
grep -qx 'ExecStart=/usr/bin/padquell' \
	"$tmp/root/usr/lib/systemd/user/padquell.service" || fail "the unit does not start /usr/bin/padquell"
# The changelog's newest entry is this version's.
top="$(gzip -dc "$tmp/root/usr/share/doc/padquell/changelog.gz" | head -n 1)"
[[ "$top" == "padquell ($version) "* ]] || fail "the changelog begins: $top"
check_lintian "$deb"
check_hardening "$binary"
dynamic="$(readelf -d "$binary")"
if grep -Eq 'RPATH|RUNPATH' <<<"$dynamic"; then
	fail "the packaged binary carries a private library path"
fi

if [ "$kind" = static ]; then
	needed="$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')"
	[ "$needed" = "libc.so.6 libm.so.6 libsystemd.so.0 " ] || fail "the binary needs: $needed"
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
	# What the start says of a missing bluetoothctl, system bus or Bluetooth
	# service tells of this machine, not of the package.
	grep -v -e '^bluetoothctl was not found on PATH: ' -e '^Could not reach the system bus at ' \
		-e '^The Bluetooth service (org.bluez) is not running on the system bus: ' \
		"$tmp/err" >"$tmp/other-err" || true
	[ ! -s "$tmp/other-err" ] || fail "the packaged binary wrote to standard error: $(cat "$tmp/err")"
	if [ -n "$keep" ]; then
		mkdir -p "$keep"
		cp "$binary" "$keep/padquell"
	fi
fi
echo "$kind package $(basename "$deb"): ok (Depends: $depends)"
[ "$kind" = static ] || exit 0

# Starts a binary, expects the banner, stops it with SIGTERM, expects 0.
runs_and_stops() {
	local status=0 out
	out="$(timeout --preserve-status -s TERM 2 "$@" </dev/null 2>"$tmp/err")" || status=$?
	[ "$status" -eq 0 ] || fail "$* ended with status $status: $(cat "$tmp/err")"
	[[ "$out" == "===================================="$'\n'" Padquell"$'\n'* ]] || fail "$* printed: $out"
}

# The RPM: bluez, the C library's and libsystemd's versions, nothing of SDL.
machine="$(uname -m)"
rpm_file="$tmp/build/padquell-$version-1.$machine.rpm"
[ -f "$rpm_file" ] || fail "no $(basename "$rpm_file"); made: $(ls "$tmp/build"/*.rpm 2>/dev/null)"
requires="$(rpm -qp --requires "$rpm_file" 2>/dev/null)"
unexpected="$(grep -Ev '^(bluez|(libc|libm)\.so\.6\(.*|libsystemd\.so\.0(\(.*)?|rtld\(GNU_HASH\)|rpmlib\(.*)$' <<<"$requires" || true)"
[ -z "$unexpected" ] || fail "the RPM requires: $unexpected"
grep -qx bluez <<<"$requires" || fail "the RPM does not require bluez: $requires"
grep -Eq '^libc\.so\.6\(GLIBC_2\.[0-9]+\)' <<<"$requires" || fail "the RPM names no glibc version: $requires"
grep -Eq '^libsystemd\.so\.0\(LIBSYSTEMD_2[0-4][0-9]\)' <<<"$requires" ||
	fail "the RPM names no libsystemd of 249 or older: $requires"
list="$(rpm -qp --list "$rpm_file" 2>/dev/null)"
expected="/usr/bin/padquell
/usr/lib/systemd/user/padquell.service
/usr/share/doc/padquell
/usr/share/doc/padquell/changelog.gz
/usr/share/doc/padquell/copyright
/usr/share/man/man1/padquell.1.gz"
[ "$list" = "$expected" ] || fail "the RPM holds: $list"
changelog="$(rpm -qp --changelog "$rpm_file" 2>/dev/null | head -n 1)"
[[ "$changelog" == *" - $version-1" ]] || fail "the RPM's changelog begins: $changelog"
check_rpmlint "$rpm_file"

# Installed by rpm into an empty root, its dependencies aside. Without root,
# rpm enters that root through a user namespace, which the kernel refuses
# inside a chroot: there the package, which is relocatable, goes into the
# empty root by its prefix instead.
rpm_root="$tmp/rpm-root"
mkdir "$rpm_root"
rpm_in_root=(rpm --root "$rpm_root")
if ! "${rpm_in_root[@]}" --nodeps -i "$rpm_file" 2>"$tmp/err"; then
	grep -q 'Unable to change root directory' "$tmp/err" || fail "rpm -i: $(cat "$tmp/err")"
	rpm_in_root=(rpm --dbpath "$rpm_root/var/lib/rpm")
	"${rpm_in_root[@]}" --prefix "$rpm_root/usr" --nodeps -i "$rpm_file" 2>"$tmp/err" ||
		fail "rpm -i --prefix: $(cat "$tmp/err")"
fi
"${rpm_in_root[@]}" -q padquell >/dev/null || fail "rpm does not know padquell as installed"
grep -qx 'ExecStart=/usr/bin/padquell' "$rpm_root/usr/lib/systemd/user/padquell.service" ||
	fail "the RPM's unit does not start /usr/bin/padquell"
runs_and_stops "$rpm_root/usr/bin/padquell"
echo "RPM $(basename "$rpm_file"): ok (Requires: $(grep -Ev '^rpmlib' <<<"$requires" | tr '\n' ' '))"

# The tarball: unpacked into a home's ~/.local, its unit finds the binary.
tarball="$tmp/build/padquell-$version-linux-$machine.tar.gz"
[ -f "$tarball" ] || fail "no $(basename "$tarball"); made: $(ls "$tmp/build"/*.tar.gz 2>/dev/null)"
entries="$(tar -tzf "$tarball" | grep -v '/$' | sort)"
expected="bin/padquell
share/doc/padquell/changelog.gz
share/doc/padquell/copyright
share/man/man1/padquell.1.gz
share/systemd/user/padquell.service"
[ "$entries" = "$expected" ] || fail "the tarball holds: $entries"
# Owned by root, not by whoever built it.
owners="$(tar --numeric-owner -tvzf "$tarball" | awk '{ print $2 }' | sort -u | tr '\n' ' ')"
[ "$owners" = "0/0 " ] || fail "the tarball's members belong to: $owners"
home="$tmp/home"
mkdir -p "$home"
(export HOME="$home" && mkdir -p ~/.local && tar -xzf "$tarball" -C ~/.local)
unit="$home/.local/share/systemd/user/padquell.service"
grep -qx 'ExecStart=%h/.local/bin/padquell' "$unit" || fail "the tarball's unit: $(cat "$unit")"
needed="$(readelf -d "$home/.local/bin/padquell" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
[ "$needed" = "libc.so.6 libm.so.6 libsystemd.so.0 " ] || fail "the tarball's binary needs: $needed"

check_user_unit "$home" "$unit"
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
runs_and_stops "${exec_start//%h/$home}"

# Removing it is the tarball's own list of files.
(cd "$home/.local" && tar -tzf "$tarball" | grep -v '/$' | xargs rm)
left="$(find "$home" -type f)"
[ -z "$left" ] || fail "removing the tarball's files left: $left"
echo "tarball $(basename "$tarball"): ok"

# Made again in another directory, at another time: the same bytes. The
# files' times are the commit's, and no path or host of the build goes in.
sleep 1
build_packages "$tmp/again"
for file in "$deb" "$rpm_file" "$tarball"; do
	cmp -s "$file" "$tmp/again/$(basename "$file")" ||
		fail "$(basename "$file") differs when made a second time"
done
echo "reproducible: the Debian package, the RPM and the tarball made twice are equal"
