// SPDX-License-Identifier: Apache-2.0
#include "text/json.hpp"

#include <utility>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace text {
namespace {

constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {U'"', "\\\""}, {U'\\', "\\\\"}, {U'\n', "\\n"}, {U'\r', "\\r"},
    {U'\t', "\\t"}, {U'\b', "\\b"},  {U'\f', "\\f"},
};

}  // namespace

std::string json_quote(std::string_view text) {
  const auto escape = [](char32_t c, std::string& out) {
    for (const auto& [character, escaped] : kShortEscapes) {
      if (c == character) {
        out += escaped;
        return true;
      }
    }
    if (c >= 0x20) return false;
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    return true;
  };
  const auto replace = [](unsigned char, std::string& out) { out += "\xEF\xBF\xBD"; };
  return '"' + utf8::escaped(text, escape, replace) + '"';
}

}  // namespace text
