// SPDX-License-Identifier: Apache-2.0
#include "text/json.hpp"

#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace text {
namespace {

constexpr std::pair<char32_t, std::string_view> kShortEscapes[] = {
    {U'"', "\\\""}, {U'\\', "\\\\"}, {U'\n', "\\n"}, {U'\r', "\\r"},
    {U'\t', "\\t"}, {U'\b', "\\b"},  {U'\f', "\\f"},
};

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A recursive-descent reader over one text; each step leaves `at` after what it read. Errors are
// values all the way up, so a fault deep in an object costs no exception.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<JsonObject, JsonError> whole_object() {
    skip_space();
    if (at_ == text_.size()) return fail("an empty text: expected an object");
    if (text_[at_] != '{') return fail(what_is_here("expected an object"));
    auto object = read_object(1);
    if (!object) return std::unexpected(std::move(object).error());
    skip_space();
    if (at_ != text_.size()) return fail("more after the object");
    return object;
  }

 private:
  JsonError fault(std::string reason) const { return JsonError{at_, std::move(reason)}; }
  std::unexpected<JsonError> fail(std::string reason) const {
    return std::unexpected(fault(std::move(reason)));
  }

  // What stands at the reader's place, when it is a JSON value the reader does not take.
  std::string what_is_here(std::string_view expected) const {
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with('[')) return fmt::format("{}, not an array", expected);
    for (const std::string_view word : {"true", "false"}) {
      if (rest.starts_with(word)) return fmt::format("{}, not {}", expected, word);
    }
    return std::string(expected);
  }

  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  // At a '{'.
  std::expected<JsonObject, JsonError> read_object(std::size_t depth) {
    if (depth > kMaxJsonDepth) {
      return fail(fmt::format("objects nested more than {} deep", kMaxJsonDepth));
    }
    ++at_;
    JsonObject object;
    std::set<std::string> names;  // a set, so that an object of many members costs no n^2
    skip_space();
    if (take('}')) return object;
    for (;;) {
      skip_space();
      if (at_ == text_.size() || text_[at_] != '"') {
        return fail(object.empty() ? "expected a member's name (a string) or '}'"
                                   : "expected a member's name (a string)");
      }
      const std::size_t name_at = at_;
      auto name = read_string();
      if (!name) return std::unexpected(std::move(name).error());
      if (!names.insert(*name).second) {
        return std::unexpected(
            JsonError{name_at, fmt::format("the name {} is given twice", json_quote(*name))});
      }
      skip_space();
      if (!take(':')) return fail("expected ':' after a member's name");
      skip_space();
      // Read in place rather than returned: a JsonValue handed back through std::expected trips
      // GCC 12's -Wmaybe-uninitialized in the optimised sanitizer builds.
      JsonMember& member = object.emplace_back();
      member.name = std::move(*name);
      if (auto refused = read_value(depth, member.value)) {
        return std::unexpected(std::move(*refused));
      }
      skip_space();
      if (take('}')) return object;
      if (!take(',')) return fail("expected ',' or '}' after a member");
    }
  }

  // The value at the reader's place, into `out`; or why there is none.
  std::optional<JsonError> read_value(std::size_t depth, JsonValue& out) {
    if (at_ == text_.size()) return fault("the text ends where a value belongs");
    const char c = text_[at_];
    if (c == '"') {
      auto s = read_string();
      if (!s) return std::move(s).error();
      out.value.emplace<std::string>(std::move(*s));
      return std::nullopt;
    }
    if (c == '{') {
      auto o = read_object(depth + 1);
      if (!o) return std::move(o).error();
      out.value.emplace<JsonObject>(std::move(*o));
      return std::nullopt;
    }
    if (text_.substr(at_).starts_with("null")) {
      at_ += 4;
      out.value.emplace<std::nullptr_t>(nullptr);
      return std::nullopt;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = read_integer();
      if (!n) return std::move(n).error();
      out.value.emplace<std::int64_t>(*n);
      return std::nullopt;
    }
    return fault(what_is_here("expected a string, a whole number, null or an object"));
  }

  // JSON's integer form: an optional minus, then 0 or a digit string without a leading zero.
  std::expected<std::int64_t, JsonError> read_integer() {
    const std::size_t start = at_;
    take('-');
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == digits) return fail("expected a digit");
    if (text_[digits] == '0' && at_ - digits > 1) {
      return std::unexpected(JsonError{start, "a number with a leading zero"});
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return std::unexpected(
          JsonError{start, "a number with a fraction or an exponent: give a whole number"});
    }
    std::int64_t value = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) {
      return std::unexpected(JsonError{start, "a number that does not fit in 64 bits"});
    }
    return value;
  }

  std::optional<unsigned> hex4(std::size_t from) const {
    if (text_.size() - from < 4) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      const char c = text_[i];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // At a "\u": the code point it stands for, a surrogate pair read whole.
  std::expected<char32_t, JsonError> read_unicode_escape() {
    const auto high = hex4(at_ + 2);
    if (!high) return fail("\\u without four hexadecimal digits");
    if (*high >= 0xDC00 && *high <= 0xDFFF) {
      return fail("\\u escape of a low surrogate without a high one before it");
    }
    if (*high < 0xD800 || *high > 0xDBFF) {
      at_ += 6;
      return static_cast<char32_t>(*high);
    }
    const auto low = text_.substr(at_ + 6).starts_with("\\u") ? hex4(at_ + 8) : std::nullopt;
    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
      return fail("\\u escape of a high surrogate without a low one after it");
    }
    at_ += 12;
    return static_cast<char32_t>(0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
  }

  // At a '"'.
  std::expected<std::string, JsonError> read_string() {
    const std::size_t start = at_;
    ++at_;
    std::string out;
    for (;;) {
      if (at_ == text_.size()) {
        return std::unexpected(JsonError{start, "a string without its closing quote"});
      }
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return out;
      }
      if (byte < 0x20) return fail("a control character in a string: escape it");
      if (byte >= 0x80) {
        const utf8::Decoded d = utf8::decode(text_, at_);
        if (!d.valid) return fail("a string that is not well-formed UTF-8");
        out.append(text_.substr(at_, d.length));
        at_ += d.length;
        continue;
      }
      if (byte != '\\') {
        out += static_cast<char>(byte);
        ++at_;
        continue;
      }
      if (at_ + 1 == text_.size()) return fail("a string that ends in a backslash");
      const char escape = text_[at_ + 1];
      if (escape == 'u') {
        auto c = read_unicode_escape();
        if (!c) return std::unexpected(std::move(c).error());
        append_utf8(*c, out);
        continue;
      }
      constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                    {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                    {'r', '\r'}, {'t', '\t'}};
      bool known = false;
      for (const auto& [letter, meant] : kEscapes) {
        if (escape == letter) {
          out += meant;
          known = true;
        }
      }
      if (!known) return fail("an unknown escape in a string");
      at_ += 2;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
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

std::expected<JsonObject, JsonError> read_json_object(std::string_view text) {
  return Reader(text).whole_object();
}

}  // namespace text
