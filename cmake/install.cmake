# Installation: the library with its public headers under include/perch/, a CMake package
# (find_package(perch-core CONFIG) gives perch::core and perch::selfcheck), a pkg-config file,
# and the executables.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(perch_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/perch-core)
get_target_property(perch_core_type perch_core TYPE)
if(perch_core_type STREQUAL "SHARED_LIBRARY")
  set(PERCH_SHARED ON)
else()
  set(PERCH_SHARED OFF)
endif()

install(TARGETS perch_core EXPORT perch-core-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)

configure_package_config_file(cmake/perch-core-config.cmake.in
  ${PROJECT_BINARY_DIR}/perch-core-config.cmake INSTALL_DESTINATION ${perch_cmake_dir})
# Before 1.0 a minor release may change the interface, so only patch releases stand in.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/perch-core-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/perch-core-config.cmake
              ${PROJECT_BINARY_DIR}/perch-core-config-version.cmake
        DESTINATION ${perch_cmake_dir})

# The .pc file finds its prefix from where it lies, so an installed tree can be moved (a scratch
# root, a staging directory) and still be found.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(perch_pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(perch_pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(perch_pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH perch_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" perch_pc_up "${perch_pc_up}")
  set(perch_pc_prefix "\${pcfiledir}/${perch_pc_up}")
  set(perch_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(perch_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Linking a static perch-core needs the engine and fmt on the consumer's command line.
if(PERCH_SHARED)
  set(perch_pc_requires "Requires.private")
else()
  set(perch_pc_requires "Requires")
endif()
configure_file(cmake/perch-core.pc.in ${PROJECT_BINARY_DIR}/perch-core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/perch-core.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TARGET perch-selfcheck)
  # perch::selfcheck, so that a consumer's CTest runs the installed self-check by target name.
  install(TARGETS perch-selfcheck EXPORT perch-core-targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS perch-spool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Installed beside a shared perch-core, the executables find it from where they lie.
  if(PERCH_SHARED AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH perch_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(perch-selfcheck perch-spool PROPERTIES
                          INSTALL_RPATH "$ORIGIN/${perch_bin_to_lib}")
  endif()
endif()

# After every install(TARGETS ... EXPORT) above: perch::core, and perch::selfcheck with the tools.
install(EXPORT perch-core-targets NAMESPACE perch:: DESTINATION ${perch_cmake_dir})
