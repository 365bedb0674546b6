// SPDX-License-Identifier: Apache-2.0
#include "text/terminal.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace text {
namespace {

// A terminal acts on the C1 controls (U+009B is a one-byte CSI), and the embeddings, overrides
// and isolates reorder what follows them, so a text could pass itself off as another.
bool is_hidden_control(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text, LineFeeds line_feeds) {
  const auto escape = [line_feeds](char32_t c, std::string& out) {
    if (c == U'\n') {
      if (line_feeds == LineFeeds::keep) return false;
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (is_hidden_control(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      return false;
    }
    return true;
  };
  const auto invalid = [](unsigned char byte, std::string& out) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(byte));
  };
  return utf8::escaped(text, escape, invalid);
}

}  // namespace text
