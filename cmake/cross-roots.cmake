# cross-roots.cmake - what the cross toolchain files share: where to find
# the target's headers, libraries, packages and pkg-config files.
# SPDX-License-Identifier: MIT
#
# Set cross_triplet first. PADQUELL_CROSS_ROOTS names directories laid out
# as the target's file systems: the target's -dev packages unpacked with
# dpkg-deb -x (the libudev and libdbus that SDL's configure looks for, and
# the libsystemd that the program links), and
# the install prefix of an SDL built for the target. No packages of the
# target need to be installed into the build machine itself.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${cross_triplet}-g++)

# The checks that SDL's configure compiles read the toolchain file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PADQUELL_CROSS_ROOTS)

set(CMAKE_FIND_ROOT_PATH /usr/${cross_triplet} ${PADQUELL_CROSS_ROOTS})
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
  if(IS_DIRECTORY "${root}/usr/lib/${cross_triplet}/pkgconfig")
    list(APPEND pkg_config_dirs "${root}/usr/lib/${cross_triplet}/pkgconfig" "${root}/usr/share/pkgconfig")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "${root}")
  endif()
endforeach()
string(REPLACE ";" ":" pkg_config_dirs "${pkg_config_dirs}")
# The libraries that the target's libraries load in turn (libsystemd's), for
# the linker to check against.
foreach(root IN LISTS PADQUELL_CROSS_ROOTS)
  foreach(dir lib usr/lib)
    if(IS_DIRECTORY "${root}/${dir}/${cross_triplet}")
      string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${root}/${dir}/${cross_triplet}")
    endif()
  endforeach()
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${pkg_config_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
