# cpack_options.cmake - what one package format does otherwise; cpack reads
# it once for each format.
# SPDX-License-Identifier: MIT

# The tarball holds the home component alone, with no top directory and no
# /usr, so that it unpacks straight into ~/.local.
if(CPACK_GENERATOR STREQUAL "TGZ")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};padquell;home;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
