// SPDX-License-Identifier: Apache-2.0
// Making a new directory that nobody else had: one implementation per system
// (private_directory_posix.cpp, private_directory_windows.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace scratch {

// Creates BASE/PREFIX followed by six random characters, exclusively, readable by its owner
// alone, and gives its path.
std::expected<std::filesystem::path, std::error_code> make_private_directory(
    const std::filesystem::path& base, std::string_view prefix);

}  // namespace scratch
