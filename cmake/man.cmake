# SPDX-License-Identifier: Apache-2.0
# Man pages, section 1, for both executables, made at build time from the programs themselves by
# cmake/man_page.cmake: help2man reads their --help and --version, perch-spool's page also holds
# each subcommand's --help, and cmake/man/NAME.h2m adds what no --help says. Compressed, as man
# reads them.
#
# Included with PERCH_MAN_PAGES (required then, and installed), and by the tests, which read the
# pages when help2man is there.
include_guard(GLOBAL)

if(PERCH_MAN_PAGES)
  find_program(PERCH_HELP2MAN help2man REQUIRED)
  find_program(PERCH_GZIP gzip REQUIRED)
else()
  find_program(PERCH_HELP2MAN help2man)
  find_program(PERCH_GZIP gzip)
  if(NOT PERCH_HELP2MAN OR NOT PERCH_GZIP OR CMAKE_CROSSCOMPILING)
    return()
  endif()
endif()

set(PERCH_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(perch_man_pages "")
foreach(entry IN ITEMS "perch-selfcheck|run the perch-core library's self-checks"
                       "perch-spool|look into and work a perch's message spool")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 tool)
  list(GET entry 1 summary)
  set(page ${PERCH_MAN_DIR}/${tool}.1)
  set(include ${PROJECT_SOURCE_DIR}/cmake/man/${tool}.h2m)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PERCH_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${tool}> -DSUMMARY=${summary}
            -DINCLUDE=${include} -DHELP2MAN=${PERCH_HELP2MAN} -DGZIP=${PERCH_GZIP}
            -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${tool} ${include} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Generating the man page of ${tool}"
    VERBATIM)
  list(APPEND perch_man_pages ${page}.gz)
endforeach()
add_custom_target(perch-man-pages ALL DEPENDS ${perch_man_pages})
if(PERCH_MAN_PAGES AND PERCH_INSTALL)
  install(FILES ${perch_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
