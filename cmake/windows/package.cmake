# The Windows archive (cpack --preset windows): a ZIP of the installed tree, the executables in
# bin/ beside nothing they need (they are linked statically), the static library with its
# headers, CMake package and pkg-config file, and the README.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
