# A Debian package of the installed tree (cpack -G DEB, or cpack --preset package): the library,
# its headers and package files, perch-selfcheck and perch-spool.
set(CPACK_PACKAGE_NAME perch-core)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "perch-core developers")
set(CPACK_PACKAGE_CONTACT "perch-core developers <perch-core@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "message spools of perches: C++23 library, self-check and spool tool")
set(CPACK_PACKAGE_DESCRIPTION
    "perch-core keeps each perch's messages in one SQLite file until its reader drains them.\n\
This package holds the library with its headers, CMake package and pkg-config file,\n\
perch-selfcheck (the library's self-checks) and perch-spool (an operator's view of a spool).")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The executables' run-time libraries come from dpkg-shlibdeps; building against the headers and
# the static library needs the engine's and fmt's development files as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-dev, libfmt-dev")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/package.cmake)
endif()
include(CPack)
