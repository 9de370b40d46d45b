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
# and one error of Debian 13's rpmlint, whose spell checker (python3-enchant)
# takes the name of bluez's tool in the description for a misspelling:
#   spelling-error ('bluetoothctl', ...)
check_rpmlint() {
	local out tags unexpected
	out="$(rpmlint -c "$release_checks_dir/../packaging/rpmlint.toml" "$1" 2>&1)" || true
	tags="$(sed -n -e "/^[^ ]*: E: spelling-error ('bluetoothctl',/d" \
		-e 's/^[^ ]*: \([EW]: [^ ]*\).*/\1/p' <<<"$out")"
	grep -q '[0-9]* packages and' <<<"$out" || fail "rpmlint did not run on $(basename "$1"): $out"
	unexpected="$(grep -Evx 'E: no-signature|W: (no-url-tag|only-non-binary-in-usr-lib|no-manual-page-for-binary)' \
		<<<"$tags" || true)"
	[ -z "$unexpected" ] || fail "rpmlint on $(basename "$1"): $out"
}

# hardening-check: PIE, stack protector, fortified calls, RELRO, immediate
# binding, and the marks of protected branch targets that the linker writes
# when every object it links has them: its control-flow check asks for x86's
# CET marks (IBT, SHSTK), Debian 13's branch check for AArch64's (BTI, PAC).
# Each is skipped, by name, for a binary of another processor, and where the
# C library's start files of the binary's processor lack the marks: then no
# binary linked here has them, /usr/bin/ls included (x86-64 on Debian 12 and
# 13, arm64 on Debian 12). Its stack clash line fails nothing: it
# recognises only the probing loop for a frame of variable size (alloca,
# arrays of run-time length), which the program does not have and the SDL
# linked in has; so it says "unknown" or "yes".
check_hardening() {
	local machine triplet mark help cf=no branch=no options=() skipped=() out
	machine="$(readelf -h "$1" | sed -n 's/^ *Machine: *//p')"
	case "$machine" in
	"Advanced Micro Devices X86-64") triplet=x86_64-linux-gnu mark="x86 feature: IBT, SHSTK" cf=yes ;;
	AArch64) triplet=aarch64-linux-gnu mark="AArch64 feature: BTI, PAC" branch=yes ;;
	ARM) triplet="" mark="" ;;
	*) fail "hardening-check: no rule for a binary for $machine" ;;
	esac
	if [ -n "$mark" ] && ! start_files_marked "$triplet" "$mark"; then
		skipped+=("the C library's start files for $machine lack \"$mark\"")
		cf=no branch=no
	fi
	[ "$cf" = yes ] || options+=(--nocfprotection)
	# Debian 12's has no branch check, and no option for it.
	help="$(hardening-check --help 2>&1)" || true
	if [ "$branch" = no ] && grep -q -- --nobranchprotection <<<"$help"; then
		options+=(--nobranchprotection)
	fi
	out="$(hardening-check "${options[@]}" "$1" 2>&1)" || fail "hardening-check ${options[*]}: $out"
	echo "hardening-check ${options[*]}${skipped:+ (${skipped[*]})}: $out"
}

# Whether each start file that the compiler for target $1 links into a
# program carries the mark $2, as readelf prints it.
start_files_marked() {
	local file path
	command -v "$1-g++" >/dev/null || fail "no $1-g++ to find the start files of $1 binaries"
	for file in Scrt1.o crti.o crtn.o crtbeginS.o crtendS.o; do
		path="$("$1-g++" -print-file-name="$file")"
		[ -f "$path" ] || fail "$1-g++ knows no $file"
		readelf -n "$path" | grep -q "Properties: $2" || return 1
	done
}
