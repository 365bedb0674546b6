# SPDX-License-Identifier: Apache-2.0
# Cross-building for Windows x86-64 with Debian's MinGW-w64 tool-chain (posix threads, so that
# std::thread and std::mutex are there), tested under Wine. The dependencies are built by
# scripts/windows-deps into a prefix of their own, the only place searched for headers,
# libraries and CMake packages: nothing of the build machine's own (glibc, Linux SQLite) can leak
# into a Windows binary.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(perch_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${perch_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${perch_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${perch_mingw}-windres)

# PERCH_WINDOWS_DEPS names another prefix; by default the one scripts/windows-deps fills.
get_filename_component(perch_source_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
if(DEFINED ENV{PERCH_WINDOWS_DEPS})
  set(perch_windows_deps $ENV{PERCH_WINDOWS_DEPS})
else()
  set(perch_windows_deps ${perch_source_root}/build/windows-deps/prefix)
endif()
set(CMAKE_FIND_ROOT_PATH ${perch_windows_deps} /usr/${perch_mingw})
set(CMAKE_PREFIX_PATH ${perch_windows_deps})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained executables: the C++ run-time, libgcc and winpthreads linked in, so a copied
# .exe runs without MinGW's DLLs beside it. GCC 12's libstdc++.a defines
# std::type_info::operator== that C++23's <typeinfo> also defines inline (GCC PR 110572); the two
# are the same code, so the linker may keep either. The Linux build still reports any duplicate
# definition of our own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

# CTest (and test discovery) runs the cross-built programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${perch_source_root}/scripts/wine-run)
