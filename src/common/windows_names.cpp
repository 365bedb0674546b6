// SPDX-License-Identifier: Apache-2.0
#include "common/windows_names.hpp"

#include <algorithm>
#include <array>

#include "text/utf8.hpp"

namespace common::spool {
namespace {

// A device name is reserved with any extension ("nul.txt") and with spaces before the dot.
bool is_device_name(std::string_view name) noexcept {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                        "NUL", "CONIN$", "CONOUT$"};
  for (const auto device : kDevices) {
    if (same_ascii_letters(stem, device)) return true;
  }
  // COM0-COM9 and LPT0-LPT9, also with the superscript digits one, two and three.
  if (stem.size() < 4) return false;
  const std::string_view port = stem.substr(0, 3);
  if (!same_ascii_letters(port, "COM") && !same_ascii_letters(port, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

const char* windows_name_fault(std::string_view name) noexcept {
  if (text::utf8::first_invalid(name)) return "the name is not valid UTF-8, as Windows needs";
  if (name.find_first_of(":<>\"|?*") != std::string_view::npos) {
    return "the name holds a character that Windows does not allow (one of :<>\"|?*)";
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x20; })) {
    return "the name holds a control character, which Windows does not allow";
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "the name ends with a dot or a space, which Windows drops";
  }
  if (is_device_name(name)) return "the name is a Windows device name";
  return nullptr;
}

}  // namespace common::spool
