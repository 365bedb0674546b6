# SPDX-License-Identifier: Apache-2.0
# The flags Debian builds its packages with, from dpkg-buildflags, with every hardening feature:
# fortified libc calls (_FORTIFY_SOURCE), the stack protector, and relocations resolved at start
# and then made read-only (relro, now). The build environment's DEB_BUILD_OPTIONS and
# DEB_*FLAGS_APPEND still apply, as in any Debian build. Added ahead of the project's own options,
# so that those (the source paths in reports) win where both set the same thing.
find_program(PERCH_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${PERCH_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE perch_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(perch_deb_${kind} UNIX_COMMAND "${perch_flags}")
endforeach()
message(STATUS "dpkg-buildflags: ${perch_deb_CPPFLAGS} ${perch_deb_CXXFLAGS}; ${perch_deb_LDFLAGS}")
target_compile_options(perch_build_flags INTERFACE ${perch_deb_CPPFLAGS} ${perch_deb_CXXFLAGS})
target_link_options(perch_build_flags INTERFACE ${perch_deb_LDFLAGS})
