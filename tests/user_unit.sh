# user_unit.sh - sourced by the install and package tests.
# SPDX-License-Identifier: MIT
#
# check_user_unit HOME UNIT: the user unit UNIT, installed under HOME, is one
# that HOME's user manager searches for, accepts, and enables by name. Needs
# fail() and $tmp from the caller.
check_user_unit() {
	local home="$1" unit="$2" runtime out verify link
	runtime="$(mktemp -d -p "$tmp")"
	chmod 700 "$runtime"
	as_user() {
		env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_DATA_DIRS HOME="$home" \
			XDG_RUNTIME_DIR="$runtime" MANPATH="$home/.local/share/man" "$@"
	}
	as_user systemd-analyze --user unit-paths | grep -qx "$home/.local/share/systemd/user" ||
		fail "systemd-analyze --user unit-paths does not list ~/.local/share/systemd/user"
	verify="$(as_user systemd-analyze verify --user "$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
	[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
	# Enabled by its name, as a user does, it is linked for the next login.
	out="$(as_user systemctl --user enable padquell 2>&1)" || fail "systemctl --user enable: $out"
	link="$home/.config/systemd/user/default.target.wants/padquell.service"
	[ "$(readlink "$link")" = "$unit" ] || fail "enabling linked: $(readlink "$link")"
	out="$(as_user systemctl --user disable padquell 2>&1)" || fail "systemctl --user disable: $out"
}
