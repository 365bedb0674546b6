# SPDX-License-Identifier: Apache-2.0
# Compiles each public header on its own in an older language mode, as a consumer who forgot
# C++23 would, and requires the compile to fail with perch-core's one-line reason as its first
# error: not a missing std::expected somewhere inside.
# Each also includes the check first of all, so that it holds whatever the header includes next.
# cmake -DCOMPILER=... -DSTANDARD=c++20 -DINCLUDE_DIRS=a;b -DHEADERS=perch/x.hpp;...
#       -DHEADER_FILES=/full/perch/x.hpp;... (the same, in the same order) -DWORK_DIR=...
#       -P older_standard_check.cmake
set(reason "perch-core needs C++23")
file(MAKE_DIRECTORY ${WORK_DIR})
set(include_flags "")
foreach(dir IN LISTS INCLUDE_DIRS)
  if(dir)
    list(APPEND include_flags "-I${dir}")
  endif()
endforeach()
set(faults "")
list(LENGTH HEADERS count)
if(count EQUAL 0)
  message(FATAL_ERROR "no headers given")
endif()
set(check_header perch/common/cxx23.hpp)
foreach(header file IN ZIP_LISTS HEADERS HEADER_FILES)
  if(NOT header STREQUAL check_header)
    file(STRINGS ${file} includes REGEX "^#include ")
    list(GET includes 0 first_include)
    if(NOT first_include MATCHES "^#include <perch/common/cxx23\\.hpp>")
      list(APPEND faults "<${header}> includes ${first_include} before <${check_header}>")
    endif()
  endif()
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${WORK_DIR}/${name}.cpp)
  file(WRITE ${source} "#include <${header}>\nint main() { return 0; }\n")
  # Stopping at the first error changes nothing of it, and saves compiling the rest.
  execute_process(COMMAND ${COMPILER} -std=${STANDARD} -fsyntax-only -Wfatal-errors
                          ${include_flags} ${source}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "[^\n]*error: [^\n]*" first_error "${out}${err}")
  # GCC writes "error: #error \"TEXT\"", Clang "error: \"TEXT\"".
  string(FIND "${first_error}" "\"${reason}" at)
  if(status EQUAL 0)
    list(APPEND faults "<${header}> compiled with -std=${STANDARD}")
  elseif(at EQUAL -1)
    list(APPEND faults "<${header}> with -std=${STANDARD}: the first error is not \"${reason}\" "
                       "but: ${first_error}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "${count} public headers, each stopped with -std=${STANDARD} by \"${reason}\"")
