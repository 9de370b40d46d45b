#!/bin/bash
# package_test.sh - build the Debian package and inspect it.
# SPDX-License-Identifier: MIT
#
# usage: package_test.sh SOURCE_DIR SDL3_DIR VERSION

set -euo pipefail

source_dir="$1"
sdl3_dir="$2"
version="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$source_dir" -B "$tmp/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DPADQUELL_TESTS=OFF -DPADQUELL_SDL_RPATH=OFF -DSDL3_DIR="$sdl3_dir" >/dev/null
cmake --build "$tmp/build" >/dev/null
(cd "$tmp/build" && cpack -G DEB >/dev/null)

arch="$(dpkg --print-architecture)"
deb="$tmp/build/padquell_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp/build"/*.deb 2>/dev/null)"

info="$(dpkg-deb --info "$deb")"
grep -q '^ Package: padquell$' <<<"$info" || fail "package name: $info"
grep -q '^ Depends: .*libsdl3-0 (>= 3.2)' <<<"$info" || fail "no SDL 3 dependency: $info"
grep -q '^ Depends: .*bluez' <<<"$info" || fail "no bluez dependency: $info"
grep -q '^ Maintainer: .' <<<"$info" || fail "no maintainer: $info"
grep -q '^ Description: disconnect a Bluetooth game controller' <<<"$info" ||
	fail "no short description: $info"
grep -q '^  Padquell watches the game controllers' <<<"$info" || fail "no long description: $info"

contents="$(dpkg-deb --contents "$deb" | awk '{ print $NF }')"
for f in ./usr/bin/padquell ./usr/share/man/man1/padquell.1 ./usr/lib/systemd/user/padquell.service; do
	grep -qx "$f" <<<"$contents" || fail "$f not in the package: $contents"
done

dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/bin/padquell' \
	"$tmp/root/usr/lib/systemd/user/padquell.service" || fail "the unit does not start /usr/bin/padquell"
if readelf -d "$tmp/root/usr/bin/padquell" | grep -Eq 'RPATH|RUNPATH'; then
	fail "the packaged binary carries a private library path"
fi
echo "package $(basename "$deb"): ok"
