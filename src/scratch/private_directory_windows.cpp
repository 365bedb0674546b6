// SPDX-License-Identifier: Apache-2.0
#include "scratch/private_directory.hpp"

#include <windows.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include "text/path_text.hpp"

namespace scratch {

// CreateDirectoryW fails on any name that exists, so a directory planted there is never taken
// for ours. The user's temporary directory already keeps its contents from other users.
std::expected<std::filesystem::path, std::error_code> make_private_directory(
    const std::filesystem::path& base, std::string_view prefix) {
  constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
    std::filesystem::path path = base / text::utf8_path(name);
    if (::CreateDirectoryW(path.c_str(), nullptr) != 0) return path;
    error = ::GetLastError();
  }
  // The portable conditions mkdtemp gives, where there is one.
  if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) {
    std::error_code ec;
    const bool file = std::filesystem::exists(base, ec) && !std::filesystem::is_directory(base, ec);
    return std::unexpected(std::make_error_code(file ? std::errc::not_a_directory
                                                     : std::errc::no_such_file_or_directory));
  }
  if (error == ERROR_ACCESS_DENIED) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

// GetTempPathW's own order, TMP then TEMP, with an empty value read as unset; without either,
// what the system gives (the profile's or the Windows directory's).
SystemTemp system_temp_directory() {
  for (const auto& [name, wide] : {std::pair{"TMP", L"TMP"}, std::pair{"TEMP", L"TEMP"}}) {
    const wchar_t* value = ::_wgetenv(wide);
    if (value != nullptr && *value != L'\0') {
      return {std::filesystem::path(value), std::string("from ") + name};
    }
  }
  std::error_code ec;
  std::filesystem::path path = std::filesystem::temp_directory_path(ec);
  return {std::move(path), "TMP and TEMP are not set"};
}

}  // namespace scratch
