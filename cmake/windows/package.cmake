# SPDX-License-Identifier: Apache-2.0
# The Windows archive (cpack --preset windows): a ZIP of the installed tree, the executables in
# bin/ beside nothing they need (they are linked statically), the static library with its
# headers, CMake package and pkg-config file, and the README. The Debian packages' split into
# components is theirs: the archive is one, holding every component a plain install puts in place
# (the Debian documentation components are not among them).
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL tools dev doc)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
