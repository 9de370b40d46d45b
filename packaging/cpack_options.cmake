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

# Every time in the files comes from the commit they are made from, so that
# two runs from one commit give the same bytes; a date already set wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_PADQUELL_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${commit_time}")
  endif()
endif()
# Outside a git checkout (a copied or unpacked source tree), the date of the
# newest changelog entry, as Debian's own tools take it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  file(STRINGS "${CPACK_PADQUELL_SOURCE_DIR}/packaging/changelog" signoffs REGEX "^ -- .*>  ")
  if(signoffs)
    list(GET signoffs 0 newest)
    string(REGEX REPLACE "^ -- .*>  " "" changelog_date "${newest}")
    execute_process(COMMAND date -u -d "${changelog_date}" +%s
      OUTPUT_VARIABLE changelog_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND changelog_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${changelog_time}")
    endif()
  endif()
endif()
