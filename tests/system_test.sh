#!/bin/bash
# system_test.sh - the packages in booted Debian systems, as a player
# installs and uses them: tests/kernel/system_checks.py in each system that
# scripts/system-image builds, booted by tests/kernel/vm.py --system.
# SPDX-License-Identifier: MIT
#
# usage: system_test.sh SOURCE_DIR AMD64_DEB AMD64_TARBALL [ARM_DEB...]
#
# Debian 12 and 13 on amd64 with the .deb, Debian 13 also with the release
# tarball in the player's home, and Debian 12 on arm64 and on armhf, each
# with the ARM_DEB of its architecture (padquell_*_arm64.deb,
# padquell_*_armhf.deb). SYSTEMS picks some of them, as "bookworm/amd64
# bookworm/armhf". The systems in HIDRAW_SYSTEMS (trixie/amd64 by default,
# none when it is set empty; "bookworm/arm64 bookworm/armhf" gives one an
# architecture) also run the checks again with Steam's udev rules
# installed, where SDL reads the pads through their hidraw nodes, a pad
# that connects while the service runs beside another of its model too.
# Needs root, for debootstrap.
#
# What it costs on two cores of a shared machine (taskset -c 0,1; all cores
# in brackets):
#                     image, first run    boot to login   apt-get install   two boots, whole run
#   Debian 12         125 s (75 s)        24-29 s (12 s)  16-20 s (7 s)     204-272 s (93 s)
#   Debian 13         94 s (54 s)         31-39 s (15 s)  17-22 s (9 s)     194-272 s (119 s)
#   Debian 12 arm64   467 s (215 s)       64-87 s (29-31 s) 33-46 s (17 s)    412-518 s (200-212 s)
#   Debian 12 armhf   438 s (427 s)       41 s (41-49 s)  28 s (23-27 s)    290 s (273-304 s)
# The Arm images' hci_vhci module takes 21-28 s of their first run. armhf was
# measured with every core busy: QEMU runs its two processors as two threads
# either way. On two busy cores (two 'yes' loops) Debian 12 took 515-652 s
# and Debian 13 605-668 s from boot to power-off, an LE pad's switch-on
# 17-29 s of it; each check's bound is padquell's own share (a pad announced
# within 1 s of its node, 0.11-0.60 s seen there), the rig's and the
# system's shares are printed beside it.

set -euo pipefail

source_dir="$1"
amd64_deb="$(realpath "$2")"
tarball="$(realpath "$3")"
declare -A arm_debs=()
for deb in "${@:4}"; do
	deb="$(realpath "$deb")"
	name="${deb%.deb}"
	arm_debs["${name##*_}"]="$deb"
done
systems="${SYSTEMS:-bookworm/amd64 trixie/amd64 bookworm/arm64 bookworm/armhf}"
hidraw_systems=" ${HIDRAW_SYSTEMS-trixie/amd64} "
# The guest sees this machine's root on /run/host.
guest() { printf '/run/host%s' "$1"; }

failed=()
for system in $systems; do
	release="${system%/*}"
	arch="${system#*/}"
	start=$(date +%s)
	image="$("$source_dir/scripts/system-image" "$release" "$arch")"
	built=$(($(date +%s) - start))
	args=("$(guest "$amd64_deb")")
	options=()
	checks=()
	[[ "$hidraw_systems" != *" $system "* ]] || checks=(--hidraw)
	case "$system" in
	trixie/amd64) args+=("$(guest "$tarball")") ;;
	*/arm64 | */armhf)
		if [ -z "${arm_debs[$arch]:-}" ]; then
			echo "system test: $system needs the $arch .deb" >&2
			exit 2
		fi
		args=("$(guest "${arm_debs[$arch]}")")
		options=(--arch="$arch")
		;;
	esac
	echo "== $system (image ready in $built s)"
	start=$(date +%s)
	# Under software emulation a guest's kernel has been seen to oops in its
	# own code patching (int3 in kmem_cache_free at a boot): that system is
	# booted once more, and only for that. A second panic fails it.
	for try in 1 2; do
		status=0
		VM_TIMEOUT="${VM_TIMEOUT:-1500}" /usr/bin/python3 "$source_dir/tests/kernel/vm.py" \
			"${options[@]}" --system="$image" \
			/usr/bin/python3 "$(guest "$source_dir/tests/kernel/system_checks.py")" "${checks[@]}" \
			"${args[@]}" ||
			status=$?
		[ "$status" -eq 75 ] && [ "$try" -eq 1 ] || break
		echo "== $system: the guest's kernel panicked; booting it once more"
	done
	[ "$status" -eq 0 ] || failed+=("$system")
	echo "== $system: $(($(date +%s) - start)) s from boot to power-off"
done
if [ "${#failed[@]}" -gt 0 ]; then
	echo "system test: failed: ${failed[*]}" >&2
	exit 1
fi
echo "system test: passed: $systems"
