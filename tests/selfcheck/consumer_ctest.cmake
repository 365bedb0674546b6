# SPDX-License-Identifier: Apache-2.0
# A consumer's CTest runs the installed perch-selfcheck by its exported name, perch::selfcheck:
# installs this build into a scratch prefix, configures a consumer project that adds the test,
# and runs it. Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DGENERATOR=... [-DTOOLCHAIN=...]
# -P consumer_ctest.cmake
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/src)
file(WRITE ${WORK_DIR}/src/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(selfcheck_consumer LANGUAGES CXX)
find_package(perch-core 0.1 CONFIG REQUIRED)
enable_testing()
add_test(NAME perch-selfcheck COMMAND perch::selfcheck --report junit:selfcheck.xml)
]=])

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
# A cross-build's consumer is cross-built too (TOOLCHAIN); its tool-chain searches its own root
# alone, so the installed package is named by its directory.
set(cross)
if(TOOLCHAIN)
  set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dperch-core_DIR=${WORK_DIR}/prefix/lib/cmake/perch-core)
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${WORK_DIR}/src -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix ${cross})
run("the consumer's ctest" ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR}/build
    --output-on-failure)
if(NOT EXISTS ${WORK_DIR}/build/selfcheck.xml)
  message(FATAL_ERROR "the installed perch-selfcheck wrote no JUnit report")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
