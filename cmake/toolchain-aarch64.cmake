# toolchain-aarch64.cmake - build for 64-bit Arm Linux (Debian's arm64) with
# Debian's cross compilers (crossbuild-essential-arm64).
# SPDX-License-Identifier: MIT
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
#         -DPADQUELL_CROSS_ROOTS="DIR;..."
#
# PADQUELL_CROSS_ROOTS: see cross-roots.cmake.

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(cross_triplet aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/cross-roots.cmake")
