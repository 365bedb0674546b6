// SPDX-License-Identifier: Apache-2.0
// The few facts about the system we are built for that plain logic decides on, and the one C
// call whose form differs.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace common::platform {

// Windows file-name rules apply to names that become directories (reserved characters, device
// names, dropped trailing dots and spaces).
#if defined(_WIN32)
inline constexpr bool kWindowsFileNames = true;
#else
inline constexpr bool kWindowsFileNames = false;
#endif

// The operating system's error that the engine keeps (sqlite3_system_errno): errno on POSIX,
// GetLastError() on Windows, and what a description calls it.
#if defined(_WIN32)
inline const std::error_category& engine_error_category() noexcept {
  return std::system_category();
}
inline constexpr const char* kEngineErrorName = "system error";
#else
inline const std::error_category& engine_error_category() noexcept {
  return std::generic_category();
}
inline constexpr const char* kEngineErrorName = "errno";
#endif

// fopen by path: on Windows through the wide name (_wfopen), as fopen would read a narrow one in
// the ANSI code page.
inline std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
  const std::string narrow(mode);
  return ::_wfopen(path.c_str(), std::wstring(narrow.begin(), narrow.end()).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

}  // namespace common::platform
