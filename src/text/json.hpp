// SPDX-License-Identifier: Apache-2.0
// JSON string literals, for every JSON line the executables write, and a strict reader for the
// JSON lines perch-spool reads (send --jsonl).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace text {

// `text` as a JSON string literal, quotes included: quote, backslash and the controls below
// U+0020 escaped (\n \r \t \b \f, else \u00XX), the rest as it is. Bytes that are not
// well-formed UTF-8 become U+FFFD, so the line stays valid JSON whatever it is given.
std::string json_quote(std::string_view text);

struct JsonMember;
using JsonObject = std::vector<JsonMember>;  // members in the order read, names unique

// A value as the reader takes it: a string (UTF-8, escapes undone), a whole number that fits in
// 64 bits, null, or an object of such values.
struct JsonValue {
  std::variant<std::string, std::int64_t, JsonObject, std::nullptr_t> value;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* string() const { return std::get_if<std::string>(&value); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  const JsonObject* object() const { return std::get_if<JsonObject>(&value); }
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Where a text stops being what read_json_object takes, and why.
struct JsonError {
  std::size_t offset = 0;  // in bytes from the start of the text
  std::string reason;      // "expected ':' after a member's name"
};

// Objects nested deeper than this are refused, so any input is read in bounded stack.
inline constexpr std::size_t kMaxJsonDepth = 32;

// The one JSON object `text` holds, with whitespace around it, or where and why it is not one.
// Strict: strings must be well-formed UTF-8 with no raw control characters, \u escapes must pair
// their surrogates, a name may occur once per object; nothing but whitespace may follow. Of the
// rest of JSON it refuses, by name, what its callers have no use for: arrays, true, false, and
// numbers with a fraction or exponent. Total over any bytes: it never throws but for
// memory, whatever it is given (a fuzz target's entry point).
std::expected<JsonObject, JsonError> read_json_object(std::string_view text);

}  // namespace text
