# toolchain-armhf.cmake - build for 32-bit Arm Linux with hardware floating
# point (Debian's armhf: ARMv7 and later) with Debian's cross compilers
# (crossbuild-essential-armhf).
# SPDX-License-Identifier: MIT
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#         -DPADQUELL_CROSS_ROOTS="DIR;..."
#
# PADQUELL_CROSS_ROOTS: see cross-roots.cmake.

set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(cross_triplet arm-linux-gnueabihf)
include("${CMAKE_CURRENT_LIST_DIR}/cross-roots.cmake")

# The run-time helpers that 32-bit Arm code calls (division, unwinding) go
# into the binary, so that it needs only libc, libm and libsystemd, as on
# the others.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -static-libgcc")
