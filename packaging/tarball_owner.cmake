# tarball_owner.cmake - cpack runs it after each format: the tarball's members
# are written again owned by root (0/0), as a release tarball's are, and not
# by whoever built it, which CMake's archive writer records. The order, the
# modes and the times stay as cpack wrote them, and gzip -n adds no name or
# time, so that one commit still gives the same bytes.
# SPDX-License-Identifier: MIT

foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  find_program(TAR_PROGRAM tar REQUIRED)
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(dir "${file}.members")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${TAR_PROGRAM}" -tzf "${file}" OUTPUT_FILE "${dir}.list"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${TAR_PROGRAM}" -xzf "${file}" -C "${dir}" --preserve-permissions
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND "${TAR_PROGRAM}" -cf - -C "${dir}" --format=ustar --no-recursion
      --owner=root:0 --group=root:0 -T "${dir}.list"
    COMMAND "${GZIP_PROGRAM}" -9n
    OUTPUT_FILE "${file}.new" COMMAND_ERROR_IS_FATAL ANY)
  file(RENAME "${file}.new" "${file}")
  file(REMOVE_RECURSE "${dir}" "${dir}.list")
endforeach()
