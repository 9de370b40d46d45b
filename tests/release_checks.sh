# release_checks.sh - what distributions' own tools say of the release files.
# SPDX-License-Identifier: MIT
#
# Sourced by the package tests, which define fail(). Each function takes a
# file and fails with the tool's own words.

release_checks_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# lintian: no error and no warning. Its informational tags do not count
# (spelling-error-in-binary finds words in the bytes of the linked-in SDL).
check_lintian() {
	local out
	out="$(lintian --fail-on error,warning "$1" 2>&1)" ||
		fail "lintian on $(basename "$1"): $out"
	! grep -Eq '^[EW]: ' <<<"$out" || fail "lintian on $(basename "$1"): $out"
}

# rpmlint, set as Fedora's family builds (gzipped man pages, SPDX licences):
# no error but the missing signature, which the release adds with its own
# key (rpmsign --addsign), and only these warnings:
#   no-url-tag                 the project names no home page
#   only-non-binary-in-usr-lib the user unit belongs in /usr/lib/systemd/user
#   no-manual-page-for-binary  rpmlint 2.4 keeps the man section, not the
#                              page's name, so it never finds a man page
check_rpmlint() {
	local out tags unexpected
	out="$(rpmlint -c "$release_checks_dir/../packaging/rpmlint.toml" "$1" 2>&1)" || true
	tags="$(sed -n 's/^[^ ]*: \([EW]: [^ ]*\).*/\1/p' <<<"$out")"
	grep -q '[0-9]* packages and' <<<"$out" || fail "rpmlint did not run on $(basename "$1"): $out"
	unexpected="$(grep -Evx 'E: no-signature|W: (no-url-tag|only-non-binary-in-usr-lib|no-manual-page-for-binary)' \
		<<<"$tags" || true)"
	[ -z "$unexpected" ] || fail "rpmlint on $(basename "$1"): $out"
}

# hardening-check: PIE, stack protector, fortified calls, RELRO and
# immediate binding. Its control-flow check looks for x86 CET marks, which
# Debian 12's C library start files lack: no binary linked there has them,
# /usr/bin/ls included, and Arm has none to find.
check_hardening() {
	local out
	out="$(hardening-check --nocfprotection "$1" 2>&1)" || fail "hardening-check: $out"
}
