// SPDX-License-Identifier: Apache-2.0
// Making a new directory that nobody else had, and finding the system's temporary directory:
// one implementation per system (private_directory_posix.cpp, private_directory_windows.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace scratch {

// Creates BASE/PREFIX followed by six random characters, exclusively, readable by its owner
// alone, and gives its path.
std::expected<std::filesystem::path, std::error_code> make_private_directory(
    const std::filesystem::path& base, std::string_view prefix);

// The system's temporary directory, and how it was chosen ("from TMPDIR"), for a message
// about it. Nothing is checked: making a directory there tells what is wrong with it.
struct SystemTemp {
  std::filesystem::path path;
  std::string origin;
};
SystemTemp system_temp_directory();

}  // namespace scratch
