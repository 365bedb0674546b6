# SPDX-License-Identifier: Apache-2.0
# Installation: the library with its public headers under include/perch/, a CMake package
# (find_package(perch-core CONFIG) gives perch::core and, with the tools, perch::selfcheck), a
# pkg-config file, and the executables. Components: `dev` (what building against the library
# needs), `tools` (the executables, their man pages and perch::selfcheck's export), `doc` (the
# README and docs/); each Debian package holds one of the first two.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(perch_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/perch-core)
get_target_property(perch_core_type perch_core TYPE)
if(perch_core_type STREQUAL "SHARED_LIBRARY")
  set(PERCH_SHARED ON)
else()
  set(PERCH_SHARED OFF)
endif()

# A shared library is what the executables run with, so it goes with them; its link name is for
# building against it.
install(TARGETS perch_core EXPORT perch-core-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tools NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
)
install(EXPORT perch-core-targets NAMESPACE perch:: DESTINATION ${perch_cmake_dir} COMPONENT dev)

configure_package_config_file(cmake/perch-core-config.cmake.in
  ${PROJECT_BINARY_DIR}/perch-core-config.cmake INSTALL_DESTINATION ${perch_cmake_dir})
# Before 1.0 a minor release may change the interface, so only patch releases stand in.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/perch-core-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/perch-core-config.cmake
              ${PROJECT_BINARY_DIR}/perch-core-config-version.cmake
              LICENSE
        DESTINATION ${perch_cmake_dir} COMPONENT dev)

# Two forms of the .pc file, chosen when installing. Under /usr it names the system's own
# directories, which pkg-config leaves out of the flags (no -I/usr/include). Anywhere else it
# finds its prefix from where it lies, so such a tree can be moved (a scratch root, a staging
# directory) and still be found.
set(perch_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(perch_pc_forms absolute)
  set(perch_pc_full_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
  set(perch_pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(perch_pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  set(perch_pc_forms usr relocatable)
  set(perch_pc_full_dir "\${CMAKE_INSTALL_PREFIX}/${perch_pc_dir}")
  set(perch_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(perch_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Linking a static perch-core needs the engine, fmt and (for the server home) PostgreSQL's client
# library on the consumer's command line.
set(perch_pc_modules "sqlite3 fmt")
if(PERCH_SERVER_HOME)
  string(APPEND perch_pc_modules " libpq")
endif()
if(PERCH_SHARED)
  set(perch_pc_requires "Requires.private")
else()
  set(perch_pc_requires "Requires")
endif()
foreach(form IN LISTS perch_pc_forms)
  if(form STREQUAL "relocatable")
    file(RELATIVE_PATH perch_pc_up /${perch_pc_dir} /)
    string(REGEX REPLACE "/$" "" perch_pc_up "${perch_pc_up}")
    set(perch_pc_prefix "\${pcfiledir}/${perch_pc_up}")
  elseif(form STREQUAL "usr")
    set(perch_pc_prefix /usr)
  else()
    set(perch_pc_prefix ${CMAKE_INSTALL_PREFIX})
  endif()
  configure_file(cmake/perch-core.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${form}/perch-core.pc @ONLY)
endforeach()
list(GET perch_pc_forms 0 perch_pc_form)
install(CODE "
  set(perch_pc_form ${perch_pc_form})
  string(REGEX REPLACE \"/+\$\" \"\" perch_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(perch_pc_form STREQUAL \"usr\" AND NOT perch_prefix STREQUAL \"/usr\")
    set(perch_pc_form relocatable)
  endif()
  file(INSTALL DESTINATION \"${perch_pc_full_dir}\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/pkgconfig/\${perch_pc_form}/perch-core.pc\")
" COMPONENT dev)
# The licence's text beside the .pc file, named for it as the REUSE convention names such files
# (FILE.license), its first line naming the licence.
file(READ LICENSE perch_license_text)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/perch-core.pc.license
     CONTENT "SPDX-License-Identifier: Apache-2.0\n\n${perch_license_text}" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/perch-core.pc.license DESTINATION ${perch_pc_dir}
        COMPONENT dev)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT doc
        FILES_MATCHING PATTERN "*.md")

if(TARGET perch-selfcheck)
  # perch::selfcheck, so that a consumer's CTest runs the installed self-check by target name.
  # Its export goes with the tools: the -dev package alone must not name a missing executable.
  install(TARGETS perch-selfcheck EXPORT perch-core-selfcheck-targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS perch-spool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(EXPORT perch-core-selfcheck-targets NAMESPACE perch:: DESTINATION ${perch_cmake_dir}
          COMPONENT tools)
  # Installed beside a shared perch-core, the executables find it from where they lie.
  if(PERCH_SHARED AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH perch_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(perch-selfcheck perch-spool PROPERTIES
                          INSTALL_RPATH "$ORIGIN/${perch_bin_to_lib}")
  endif()
endif()
