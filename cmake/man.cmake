# SPDX-License-Identifier: Apache-2.0
# Man pages, section 1, for both executables: help2man makes them from their --help and
# --version at build time, so they say what the programs do. Compressed, as man reads them.
find_program(PERCH_HELP2MAN help2man REQUIRED)
find_program(PERCH_GZIP gzip REQUIRED)
set(perch_man_pages "")
foreach(entry IN ITEMS "perch-selfcheck|run the perch-core library's self-checks"
                       "perch-spool|look into and work a perch's message spool")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 tool)
  list(GET entry 1 summary)
  set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${PERCH_HELP2MAN} --no-info --section=1 --name=${summary} --output=${page}
            $<TARGET_FILE:${tool}>
    COMMAND ${PERCH_GZIP} -9nf ${page}
    DEPENDS ${tool}
    COMMENT "Generating the man page of ${tool}"
    VERBATIM)
  list(APPEND perch_man_pages ${page}.gz)
endforeach()
add_custom_target(perch-man-pages ALL DEPENDS ${perch_man_pages})
install(FILES ${perch_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
