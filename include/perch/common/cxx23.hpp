// SPDX-License-Identifier: Apache-2.0
// perch-core's headers are C++23 (std::expected, among others). Every public header includes
// this one first, so that a consumer built in an older language mode is told so in one line,
// before any other error, instead of meeting an unknown std::expected deep in a header.
#pragma once

// GCC 12 and Clang 16 give -std=c++23 a provisional value above C++20's (202100L, 202101L), not
// 202302L, so the test is "newer than C++20". MSVC keeps __cplusplus at 199711L unless told
// otherwise and gives the real mode in _MSVC_LANG.
#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define PERCH_CORE_CPLUSPLUS _MSVC_LANG
#else
#define PERCH_CORE_CPLUSPLUS __cplusplus
#endif

#if PERCH_CORE_CPLUSPLUS <= 202002L
#error "perch-core needs C++23: compile with -std=c++23 or later"
#endif

#undef PERCH_CORE_CPLUSPLUS
