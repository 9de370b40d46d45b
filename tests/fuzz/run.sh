#!/bin/bash
# run.sh - build one of the fuzzers with clang and run it for a while.
# SPDX-License-Identifier: MIT
#
# usage: run.sh TARGET SECONDS SDL_INCLUDE_DIRS SDL_LIBRARY LIBSYSTEMD [WORK_DIR]
# TARGET is listing: TARGET_fuzz.cpp, seeded from TARGET-corpus.
# Crashes and their inputs are left in WORK_DIR (a temporary one by default).

set -euo pipefail

target="$1"
seconds="$2"
sdl_includes="$3"
sdl_library="$4"
systemd_library="$5"
here="$(cd "$(dirname "$0")" && pwd)"
work="${6:-}"
if [ -z "$work" ]; then
	work="$(mktemp -d)"
	trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/corpus"

include_flags=()
IFS=';' read -r -a dirs <<<"$sdl_includes"
for dir in "${dirs[@]}"; do include_flags+=("-I$dir"); done

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	"${include_flags[@]}" "$here/${target}_fuzz.cpp" "$sdl_library" "$systemd_library" -pthread \
	-Wl,-rpath,"$(dirname "$sdl_library")" -o "$work/${target}_fuzz"

# New inputs go to the work corpus; the seeds in the tree stay as they are.
cd "$work"
"./${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
	corpus "$here/${target}-corpus"
