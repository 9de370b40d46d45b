# toolchain-aarch64.cmake - build for 64-bit Arm Linux with Debian's cross
# compilers (crossbuild-essential-arm64).
# SPDX-License-Identifier: MIT
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake \
#         -DPADQUELL_CROSS_ROOTS="DIR;..."
#
# PADQUELL_CROSS_ROOTS names directories laid out as arm64 file systems: arm64
# -dev packages unpacked with dpkg-deb -x (the libudev and libdbus that SDL's
# configure looks for), and the install prefix of an arm64 SDL. No arm64
# packages need to be installed into the build machine itself.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The checks that SDL's configure compiles read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PADQUELL_CROSS_ROOTS)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu ${PADQUELL_CROSS_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The unpacked packages' headers, and pkg-config's view of them, in place of
# the build machine's own.
set(pkg_config_dirs "")
foreach(root IN LISTS PADQUELL_CROSS_ROOTS)
  if(IS_DIRECTORY "${root}/usr/include")
    list(APPEND CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${root}/usr/include")
    list(APPEND CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${root}/usr/include")
  endif()
  if(IS_DIRECTORY "${root}/usr/lib/aarch64-linux-gnu/pkgconfig")
    list(APPEND pkg_config_dirs "${root}/usr/lib/aarch64-linux-gnu/pkgconfig" "${root}/usr/share/pkgconfig")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${root}")
  endif()
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
