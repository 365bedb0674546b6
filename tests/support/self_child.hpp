// SPDX-License-Identifier: Apache-2.0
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
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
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

// What a role does with its standard streams, byte for byte.
inline void write_raw(int fd, std::string_view text) {
#if defined(_WIN32)
  ::_setmode(fd, _O_BINARY);
  static_cast<void>(::_write(fd, text.data(), static_cast<unsigned>(text.size())));
#else
  static_cast<void>(::write(fd, text.data(), text.size()));
#endif
}

inline void copy_input_to_output() {
#if defined(_WIN32)
  ::_setmode(0, _O_BINARY);
#endif
  char buffer[1 << 15];
  for (;;) {
#if defined(_WIN32)
    const int n = ::_read(0, buffer, sizeof buffer);
#else
    const ssize_t n = ::read(0, buffer, sizeof buffer);
#endif
    if (n <= 0) return;
    write_raw(1, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// How a process ends when it is killed from outside: SIGKILL on POSIX; on Windows
// TerminateProcess, with the exit code it is given and no signal.
#if defined(_WIN32)
inline constexpr int kAbruptExit = 9;
inline constexpr int kAbruptSignal = 0;
#else
inline constexpr int kAbruptExit = -1;
inline constexpr int kAbruptSignal = SIGKILL;
#endif

[[noreturn]] inline void end_abruptly() {
#if defined(_WIN32)
  ::TerminateProcess(::GetCurrentProcess(), kAbruptExit);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  std::abort();
}

}  // namespace perch_test
