#include "text/json.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace text {

std::string json_quote(std::string_view text) {
  const auto escape = [](char32_t c, std::string& out) {
    switch (c) {
      case U'"':
        out += "\\\"";
        return true;
      case U'\\':
        out += "\\\\";
        return true;
      case U'\n':
        out += "\\n";
        return true;
      case U'\r':
        out += "\\r";
        return true;
      case U'\t':
        out += "\\t";
        return true;
      case U'\b':
        out += "\\b";
        return true;
      case U'\f':
        out += "\\f";
        return true;
      default:
        if (c >= 0x20) return false;
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        return true;
    }
  };
  const auto replace = [](unsigned char, std::string& out) { out += "\xEF\xBF\xBD"; };
  return '"' + utf8::escaped(text, escape, replace) + '"';
}

}  // namespace text
