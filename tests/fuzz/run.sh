#!/bin/bash
# run.sh - build one of the fuzzers with clang and run it for a while.
# SPDX-License-Identifier: MIT
#
# usage: run.sh TARGET SECONDS LIBSYSTEMD [WORK_DIR]
# TARGET is listing: TARGET_fuzz.cpp, seeded from TARGET-corpus.
# Crashes and their inputs are left in WORK_DIR (a temporary one by default).

set -euo pipefail

target="$1"
seconds="$2"
systemd_library="$3"
here="$(cd "$(dirname "$0")" && pwd)"
work="${4:-}"
if [ -z "$work" ]; then
	work="$(mktemp -d)"
	trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/corpus"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	"$here/${target}_fuzz.cpp" "$systemd_library" -pthread -o "$work/${target}_fuzz"

# New inputs go to the work corpus; the seeds in the tree stay as they are.
cd "$work"
"./${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
	corpus "$here/${target}-corpus"
