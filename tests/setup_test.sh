#!/bin/bash
# setup_test.sh - the set-up on systems without apt and dpkg: another
# system's os-release, and apt-get and dpkg-query out of reach, in a mount
# namespace of its own.
# SPDX-License-Identifier: MIT
#
# usage: setup_test.sh SOURCE_DIR SDL3_DIR
#
# Exits 77 (skipped) where no mount namespace can be made.

set -euo pipefail

source_dir="$1"
sdl_prefix="$(cd "$2/../../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then
	namespace=(unshare -m)
else
	namespace=(unshare -r -m)
fi
"${namespace[@]}" true 2>/dev/null || {
	echo "no mount namespace here: skipped"
	exit 77
}

: >"$tmp/hidden"
os_release() {
	# $1: file name, then its lines
	local name="$1"
	shift
	printf '%s\n' "$@" >"$tmp/$name"
}
os_release fedora 'NAME="Fedora Linux"' ID=fedora 'PRETTY_NAME="Fedora Linux 41"'
os_release arch 'NAME="Arch Linux"' ID=arch 'PRETTY_NAME="Arch Linux"'
os_release steamos 'NAME="SteamOS"' ID=steamos ID_LIKE=arch 'PRETTY_NAME="SteamOS"'
os_release manjaro 'NAME="Manjaro Linux"' ID=manjaro ID_LIKE=arch 'PRETTY_NAME="Manjaro Linux"'
os_release opensuse 'NAME="openSUSE Tumbleweed"' 'ID="opensuse-tumbleweed"' 'ID_LIKE="opensuse suse"' \
	'PRETTY_NAME="openSUSE Tumbleweed"'
os_release void 'NAME="Void"' ID=void 'PRETTY_NAME="Void Linux"'

# Runs scripts/setup as on the system named, with the commands named hidden
# by an empty, not executable file over each.
as_on() {
	# $1: os-release file, $2: commands to hide, then setup's arguments
	local system="$1" hide="$2"
	shift 2
	"${namespace[@]}" bash -c '
		release="$1" hidden="$2" hide="$3"
		shift 3
		mount --bind "$release" /etc/os-release || exit 99
		for tool in apt-get dpkg-query $hide; do
			path="$(command -v "$tool")" || continue
			mount --bind "$hidden" "$path" || exit 99
		done
		exec "$@"' \
		as_on "$tmp/$system" "$tmp/hidden" "$hide" \
		env XDG_CACHE_HOME="$tmp/cache-$system" "$source_dir/scripts/setup" "$@"
}

# Without SDL 3 and libsystemd (no system ones: pkg-config's own paths
# hidden, no cache) and without bluetoothctl: the one command for each
# system.
while IFS='|' read -r system command; do
	start=$SECONDS
	status=0
	PKG_CONFIG_LIBDIR=/nonexistent as_on "$system" bluetoothctl run >"$tmp/out" 2>"$tmp/err" ||
		status=$?
	took=$((SECONDS - start))
	[ "$status" -eq 2 ] || fail "$system: status $status: $(cat "$tmp/err")"
	[ "$took" -le 10 ] || fail "$system: took $took s"
	[ ! -s "$tmp/out" ] || fail "$system: printed on standard output: $(cat "$tmp/out")"
	grep -q "missing: bluez's bluetoothctl, SDL 3.2 or later with its development files, libsystemd with its development files" "$tmp/err" ||
		fail "$system: does not name what is missing: $(cat "$tmp/err")"
	if [ -n "$command" ]; then
		grep -qx "    $command" "$tmp/err" || fail "$system: no '$command' in: $(cat "$tmp/err")"
	else
		grep -q "with this system's package manager" "$tmp/err" ||
			fail "$system: no advice in: $(cat "$tmp/err")"
		! grep -Eq 'dnf|pacman|zypper' "$tmp/err" || fail "$system: names a foreign tool: $(cat "$tmp/err")"
	fi
done <<'EOF'
fedora|dnf install -y bluez SDL3-devel systemd-devel
arch|pacman -S --needed bluez-utils sdl3 systemd-libs
steamos|pacman -S --needed bluez-utils sdl3 systemd-libs
manjaro|pacman -S --needed bluez-utils sdl3 systemd-libs
opensuse|zypper install -y bluez SDL3-devel systemd-devel
void|
EOF
grep -q "SteamOS's root is read-only; the release tarball" <(
	PKG_CONFIG_LIBDIR=/nonexistent as_on steamos "" run 2>&1 || true
) || fail "steamos: no word of the tarball"

# With everything there, an SDL 3 built earlier among them, it goes on as on
# Debian: the prefix for the build, status 0.
mkdir -p "$tmp/cache-fedora/padquell"
ln -s "$sdl_prefix" "$tmp/cache-fedora/padquell/sdl3-0-test"
status=0
as_on fedora "" run >"$tmp/out" 2>"$tmp/err" || status=$?
[ "$status" -eq 0 ] || fail "fedora with everything: status $status: $(cat "$tmp/err")"
grep -Eqx 'shared=.*' "$tmp/out" || fail "fedora with everything printed: $(cat "$tmp/out")"
echo "setup without apt: ok"
