// SPDX-License-Identifier: Apache-2.0
#include "text/console.hpp"

// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace text {
namespace {

std::string utf8_of(const wchar_t* wide) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
  text.pop_back();  // the terminating NUL
  return text;
}

bool ends_with_exe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

}  // namespace

Console::Console(int argc, char** argv) {
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count); wide != nullptr) {
    for (int i = 0; i < count; ++i) arguments_.push_back(utf8_of(wide[i]));
    ::LocalFree(wide);
  } else {
    arguments_.assign(argv, argv + argc);
  }
  if (!arguments_.empty() && ends_with_exe(arguments_.front())) {
    arguments_.front().resize(arguments_.front().size() - 4);
  }
  for (std::string& argument : arguments_) pointers_.push_back(argument.data());
  pointers_.push_back(nullptr);

  for (std::FILE* stream : {stdin, stdout, stderr}) ::_setmode(::_fileno(stream), _O_BINARY);
  previous_output_code_page_ = ::GetConsoleOutputCP();
  if (previous_output_code_page_ != 0) ::SetConsoleOutputCP(CP_UTF8);
}

Console::~Console() {
  if (previous_output_code_page_ != 0) ::SetConsoleOutputCP(previous_output_code_page_);
}

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name(name, name + std::strlen(name));
  std::wstring value(64, L'\0');
  for (;;) {
    // The size it needs, with the NUL, when the value does not fit; without it when it does.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (size == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (size < value.size()) {
      value.resize(size);
      return utf8_of(value.c_str());
    }
    value.resize(size);
  }
}

void ignore_write_signals() noexcept {}

// The CRT reports a pipe whose reader has gone (ERROR_NO_DATA) as EINVAL; it is EPIPE, as on
// POSIX, so that the tool says what happened.
std::ptrdiff_t write_some(int fd, const char* data, std::size_t size) noexcept {
  const int wrote = ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX)));
  if (wrote < 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) errno = EPIPE;
  }
  return wrote;
}

bool utc_calendar(std::time_t t, std::tm& out) noexcept { return ::gmtime_s(&out, &t) == 0; }

}  // namespace text
