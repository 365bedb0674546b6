// SPDX-License-Identifier: Apache-2.0
// Where paths and UTF-8 text meet. A std::filesystem::path built from a std::string reads it in
// the ANSI code page on Windows (MinGW), which garbles every name outside it; through char8_t it
// is UTF-8 there, and on POSIX the bytes as they are, on both sides.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace text {

// The path named by UTF-8 text. On Windows the text must be valid UTF-8 (the conversion throws
// otherwise); on POSIX any bytes are taken as they are.
inline std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The path's text: UTF-8 of a Windows path, or nothing where it holds what UTF-8 cannot (an
// unpaired surrogate); the path's own bytes on POSIX, which need not be UTF-8.
inline std::optional<std::string> path_text(const std::filesystem::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The path for a message: its text, or its generic form with '?' for what UTF-8 cannot hold.
inline std::string path_display(const std::filesystem::path& path) {
  if (auto text = path_text(path)) return std::move(*text);
  std::string shown;
  for (const auto c : path.native()) {
    const auto unit = static_cast<std::make_unsigned_t<std::filesystem::path::value_type>>(c);
    shown += (unit > 0 && unit < 0x80) ? static_cast<char>(unit) : '?';
  }
  return shown;
}

}  // namespace text
