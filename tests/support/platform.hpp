// What the tests do differently on Windows, in one place: the variable that names the temporary
// directory, changing the environment, and paths as UTF-8 text.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace perch_test {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
// GetTempPathW, and so std::filesystem::temp_directory_path, reads TMP first.
inline constexpr const char* kTempDirVariable = "TMP";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kTempDirVariable = "TMPDIR";
#endif

inline void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#if defined(_WIN32)
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

// The path as UTF-8 (on POSIX its bytes as they are), as the engine and messages take it.
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace perch_test
