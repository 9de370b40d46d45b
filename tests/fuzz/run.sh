#!/bin/bash
# run.sh - build the listing fuzzer with clang and run it for a while.
# SPDX-License-Identifier: MIT
#
# usage: run.sh SECONDS SDL_INCLUDE_DIRS SDL_LIBRARY [WORK_DIR]
# Crashes and their inputs are left in WORK_DIR (a temporary one by default).

set -euo pipefail

seconds="$1"
sdl_includes="$2"
sdl_library="$3"
here="$(cd "$(dirname "$0")" && pwd)"
work="${4:-}"
if [ -z "$work" ]; then
	work="$(mktemp -d)"
	trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/corpus"

include_flags=()
IFS=';' read -r -a dirs <<<"$sdl_includes"
for dir in "${dirs[@]}"; do include_flags+=("-I$dir"); done

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	"${include_flags[@]}" "$here/listing_fuzz.cpp" "$sdl_library" \
	-Wl,-rpath,"$(dirname "$sdl_library")" -o "$work/listing_fuzz"

# New inputs go to the work corpus; the seeds in the tree stay as they are.
cd "$work"
./listing_fuzz -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
	corpus "$here/corpus"
