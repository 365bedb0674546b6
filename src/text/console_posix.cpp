// SPDX-License-Identifier: Apache-2.0
#include "text/console.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace text {

Console::Console(int argc, char** argv) : arguments_(argv, argv + argc) {
  for (std::string& argument : arguments_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);
}

Console::~Console() = default;

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}

void ignore_write_signals() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

std::ptrdiff_t write_some(int fd, const char* data, std::size_t size) noexcept {
  return ::write(fd, data, size);
}

bool utc_calendar(std::time_t t, std::tm& out) noexcept { return ::gmtime_r(&t, &out) != nullptr; }

}  // namespace text
