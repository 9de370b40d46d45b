# debian-root.bash - minimal Debian systems to work in with chroot, for
# scripts/dev (the release files are made on Debian 12) and
# scripts/check-systems (the set-up tried on fresh Debian 12 and 13).
# Sourced, not run; everything here needs root.
# SPDX-License-Identifier: MIT

# What debian_root_mount mounted, the last to be unmounted first.
debian_root_mounts=()

# Makes a minimal system of a release in a directory, from the mirror this
# machine's apt uses, unless one is there; its debootstrap output goes to a
# log. Its apt then takes the release's updates, and its security updates
# where this machine's apt names a security archive.
debian_root_make() {
	# $1: release (bookworm, trixie), $2: directory, $3: log
	local release="$1" dir="$2" log="$3" scripts mirror security
	[ -x "$dir/usr/bin/apt-get" ] && return 0
	command -v debootstrap >/dev/null || {
		echo "installing debootstrap" >&2
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
			debootstrap >/dev/null || return 1
	}
	scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
	mirror="$("$scripts/debian-mirror")" || return 1
	rm -rf "$dir"
	debootstrap --variant=minbase "$release" "$dir" "$mirror" >"$log" 2>&1 || {
		echo "debootstrap $release failed; see $log" >&2
		return 1
	}
	{
		echo "deb $mirror $release main"
		echo "deb $mirror $release-updates main"
		if security="$("$scripts/debian-mirror" security 2>/dev/null)"; then
			echo "deb $security $release-security main"
		fi
	} >"$dir/etc/apt/sources.list"
}

debian_root_mount() {
	# $1: the system's root
	local sys="$1"
	mount -t proc proc "$sys/proc" && debian_root_mounts+=("$sys/proc")
	mount -t sysfs sys "$sys/sys" && debian_root_mounts+=("$sys/sys")
	# A slave, so that nothing done under it reaches the machine's own /dev.
	mount --rbind /dev "$sys/dev" && mount --make-rslave "$sys/dev" && debian_root_mounts+=("$sys/dev")
	mount -t tmpfs tmpfs "$sys/tmp" -o mode=1777 && debian_root_mounts+=("$sys/tmp")
	cp /etc/resolv.conf "$sys/etc/resolv.conf" 2>/dev/null || true
}

debian_root_unmount() {
	local i
	for ((i = ${#debian_root_mounts[@]} - 1; i >= 0; i--)); do
		umount -l "${debian_root_mounts[i]}" 2>/dev/null || true
	done
	debian_root_mounts=()
}

# Copies a checkout, as it stands (tracked files and new ones that git does
# not ignore; without git, all but the build directories), into a
# directory of the system, for a user there.
debian_root_copy_checkout() {
	# $1: the checkout, $2: the system's root, $3: the directory there, $4: its owner
	local dest="$2$3"
	rm -rf "$dest"
	mkdir -p "$dest"
	if git -C "$1" rev-parse --git-dir >/dev/null 2>&1; then
		(cd "$1" && git ls-files -z --cached --others --exclude-standard |
			tar --null -T - -cf -) | tar -xf - -C "$dest"
	else
		tar -cf - -C "$1" --exclude='./build*' . | tar -xf - -C "$dest"
	fi
	chroot "$2" chown -R "$4:" "$3"
}
