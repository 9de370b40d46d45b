#!/bin/bash
# setup_test.sh - the set-up on systems without apt and dpkg (another
# system's os-release, and apt-get and dpkg-query out of reach, in a mount
# namespace of its own); and on Debian while another package manager holds
# apt's or dpkg's lock: the real apt and dpkg, on a configuration, a status
# file and a local archive of the test's own, install a stand-in bluez into
# a directory of the test's.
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

# ---- apt's locks held by another as apt holds them, with fcntl locks (a
# flock does not block apt), and let go after a few seconds.

command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || {
	echo "no apt and dpkg here: the set-up's wait for their locks is not tried"
	exit 0
}

apt_dir="$tmp/apt"
admin="$apt_dir/root/var/lib/dpkg"
mkdir -p "$apt_dir"/{etc,lists/partial,cache/archives/partial,state,log,pkg/DEBIAN,repo}
printf '%s\n' 'Package: bluez' 'Version: 99' 'Architecture: all' \
	'Maintainer: Padquell developers <padquell@example.org>' 'Description: stand-in for the test' \
	>"$apt_dir/pkg/DEBIAN/control"
deb="$apt_dir/repo/bluez_99_all.deb"
dpkg-deb --root-owner-group -b "$apt_dir/pkg" "$deb" >/dev/null
{
	dpkg-deb -f "$deb"
	echo "Filename: ./bluez_99_all.deb"
	echo "Size: $(stat -c %s "$deb")"
	echo "SHA256: $(sha256sum "$deb" | cut -d ' ' -f 1)"
} >"$apt_dir/repo/Packages"
echo "deb [trusted=yes] file:$apt_dir/repo ./" >"$apt_dir/sources.list"
printf '%s\n' 'Dir::Etc::main "/dev/null";' "Dir::Etc::parts \"$apt_dir/etc\";" \
	"Dir::Etc::sourcelist \"$apt_dir/sources.list\";" 'Dir::Etc::sourceparts "/dev/null";' \
	'Dir::Etc::preferencesparts "/dev/null";' "Dir::State \"$apt_dir/state\";" \
	"Dir::State::Lists \"$apt_dir/lists\";" "Dir::State::status \"$admin/status\";" \
	"Dir::Cache \"$apt_dir/cache\";" "Dir::Log \"$apt_dir/log\";" 'APT::Sandbox::User "root";' \
	"DPkg::Options { \"--root=$apt_dir/root\"; };" >"$apt_dir/apt.conf"

# Run inside the namespace (root there): holds lock file $1 for $2 s, and
# runs the set-up meanwhile; its output goes to $3.out and $3.err, its
# status and time in seconds to $3.status.
# shellcheck disable=SC2016
held_run='
	lock="$1" hold="$2" out="$3" source_dir="$4"
	# The "held" of the round before must not pass for this one: the
	# background job truncates the file only when it gets to run.
	: >"$out.holder"
	python3 -c "
import fcntl, sys, time
f = open(sys.argv[1], \"w\")
fcntl.lockf(f, fcntl.LOCK_EX)
print(\"held\", flush=True)
time.sleep(float(sys.argv[2]))" "$lock" "$hold" >"$out.holder" &
	until [ -s "$out.holder" ]; do sleep 0.05; done
	start=$(date +%s.%N)
	status=0
	"$source_dir/scripts/setup" run >"$out.out" 2>"$out.err" || status=$?
	echo "$status $(awk -v s="$start" -v e="$(date +%s.%N)" "BEGIN { print e - s }")" >"$out.status"
	wait'

# What 'run' needs is there but bluez; SDL 3 is one built earlier.
mkdir -p "$tmp/cache-apt/padquell"
ln -s "$sdl_prefix" "$tmp/cache-apt/padquell/sdl3-0-test"
hold=3
for lock in "$apt_dir/lists/lock" "$admin/lock-frontend"; do
	what="${lock##*/} held $hold s"
	rm -rf "${apt_dir:?}/root"
	mkdir -p "$admin"/{info,updates,triggers}
	for pkg in g++ cmake make pkg-config libsystemd-dev; do
		printf '%s\n' "Package: $pkg" 'Status: install ok installed' 'Version: 1' 'Architecture: all' \
			'Maintainer: none <none@example.org>' 'Description: present' ''
	done >"$admin/status"
	: >"$lock"
	APT_CONFIG="$apt_dir/apt.conf" DPKG_ADMINDIR="$admin" XDG_CACHE_HOME="$tmp/cache-apt" \
		"${namespace[@]}" bash -c "$held_run" held_run "$lock" "$hold" "$tmp/lock" "$source_dir" ||
		fail "$what: no run"
	read -r status took <"$tmp/lock.status"
	[ "$status" -eq 0 ] || fail "$what: status $status: $(cat "$tmp/lock.err")"
	# It waited its turn, past the holder's time, and did not stop at once.
	awk -v t="$took" -v h="$hold" 'BEGIN { exit !(t >= h - 0.5) }' ||
		fail "$what: done in $took s: $(cat "$tmp/lock.err")"
	# It said so once, naming the holder as apt does.
	waits="$(grep -c "waiting up to 10 minutes for apt's lock, which process [0-9]* (python3) holds" \
		"$tmp/lock.err" || true)"
	[ "$waits" -eq 1 ] || fail "$what: said that it waits $waits times: $(cat "$tmp/lock.err")"
	# And went on: bluez installed, the build's prefix printed.
	DPKG_ADMINDIR="$admin" dpkg-query -W -f='${Status}\n' bluez | grep -qx 'install ok installed' ||
		fail "$what: bluez not installed: $(cat "$tmp/lock.err")"
	grep -Eqx 'shared=.*' "$tmp/lock.out" || fail "$what: printed $(cat "$tmp/lock.out")"
	echo "$what: waited, went on, done in $took s:"
	sed 's/^/  /' "$tmp/lock.err"
done
echo "setup while apt's locks are held: ok"
