// The test executable started again as a child process that plays one role: the Windows form of
// fork() for tests whose children are processes of their own. A role is a function that runs
// instead of the tests when the environment names it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace perch_test {

inline constexpr const char* kRoleVariable = "PERCH_TEST_ROLE";

// The running executable.
inline std::filesystem::path self_executable() {
#if defined(_WIN32)
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// The environment entry that starts the executable as `role` with `argument`.
inline std::string role_entry(std::string_view role, std::string_view argument) {
  return std::string(kRoleVariable) + "=" + std::string(role) + ":" + std::string(argument);
}

// Defined at namespace scope: when this process was started as `name`, runs `body` with the
// argument and ends the process with what it returns, before any test runs.
struct Role {
  Role(std::string_view name, int (*body)(const std::string& argument)) {
    const char* asked = std::getenv(kRoleVariable);
    if (asked == nullptr) return;
    const std::string_view entry(asked);
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != ':') {
      return;
    }
    std::exit(body(std::string(entry.substr(name.size() + 1))));
  }
};

// The fields of a role's argument, which are joined by '|' (no path holds one on Windows).
inline std::vector<std::string> role_fields(const std::string& argument) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t bar; (bar = argument.find('|', start)) != std::string::npos; start = bar + 1) {
    fields.push_back(argument.substr(start, bar - start));
  }
  fields.push_back(argument.substr(start));
  return fields;
}

}  // namespace perch_test
