# SPDX-License-Identifier: Apache-2.0
# Debian packages of the installed tree (cpack -G DEB, or cpack --preset package), split the way
# Debian splits a library:
#   perch-core-tools   perch-selfcheck and perch-spool with their man pages; depends only on the
#                      run-time libraries they load (dpkg-shlibdeps finds them);
#   libperch-core-dev  the headers, the library, the CMake package and the pkg-config file;
#                      depends on the engine's, fmt's and PostgreSQL's client library's
#                      development files, without which the static library cannot be linked.
# Each holds, in /usr/share/doc/PACKAGE, the copyright file, the changelog, the README and its
# pages (docs/).
set(CPACK_PACKAGE_NAME perch-core)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "perch-core developers")
set(CPACK_PACKAGE_CONTACT "perch-core developers <perch-core@example.invalid>")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
# `doc` (the README and docs/ under share/doc/perch-core) is for plain installs; the packages
# carry their own documentation directories.
set(CPACK_COMPONENTS_ALL tools dev tools_debian dev_debian)
foreach(group IN ITEMS tools dev)
  string(TOUPPER ${group} upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${group})
  set(CPACK_COMPONENT_${upper}_DEBIAN_GROUP ${group})
endforeach()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME perch-core-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "message spools of perches: self-check and spool tool
perch-core keeps each perch's messages in one SQLite file, or on a PostgreSQL
server shared by many machines, until its reader drains them. This package
holds perch-selfcheck, which runs the library's self-checks, and perch-spool,
an operator's look into a perch's spool.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libperch-core-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libsqlite3-dev, libfmt-dev, libpq-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "message spools of perches: C++23 library, development files
perch-core keeps each perch's messages in one SQLite file, or on a PostgreSQL
server shared by many machines, until its reader drains them. This package
holds the static library with its headers, its CMake package
(find_package(perch-core)) and its pkg-config file.")

# The changelog names the version it releases; a package of another version would carry a
# changelog that does not describe it.
set(perch_changelog ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${perch_changelog})
file(STRINGS ${perch_changelog} perch_changelog_top LIMIT_COUNT 1)
if(NOT perch_changelog_top MATCHES "^perch-core \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with \"${perch_changelog_top}\", not with "
                      "an entry for ${PROJECT_VERSION}")
endif()

# A native package's changelog is installed as changelog.gz, compressed as Debian compresses it
# (best compression, no name or time stamp in it).
find_program(PERCH_GZIP gzip)
if(PERCH_GZIP)
  set(perch_debian_docs ${PROJECT_BINARY_DIR}/debian)
  file(MAKE_DIRECTORY ${perch_debian_docs})
  execute_process(COMMAND ${PERCH_GZIP} -9nc ${perch_changelog}
                  OUTPUT_FILE ${perch_debian_docs}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  foreach(group IN ITEMS tools dev)
    string(TOUPPER ${group} upper)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${perch_debian_docs}/changelog.gz
                  README.md
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${group}_debian EXCLUDE_FROM_ALL)
    # The README links its pages under docs/.
    install(DIRECTORY docs/
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}/docs
            COMPONENT ${group}_debian EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.md")
  endforeach()
endif()

# A static library is stripped as Debian strips one: the debugging sections and the compiler's
# notes go, its symbols stay. The packages' own stripping (CPACK_STRIP_FILES, like
# cmake --install --strip) leaves archives as they are.
if(NOT PERCH_SHARED AND CMAKE_STRIP)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(perch_archive "\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}")
  else()
    set(perch_archive "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
                              --enable-deterministic-archives
                              \"${perch_archive}/$<TARGET_FILE_NAME:perch_core>\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  " COMPONENT dev)
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/package.cmake)
endif()
include(CPack)
