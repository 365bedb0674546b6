// SPDX-License-Identifier: Apache-2.0
// read_json_object over any bytes: it never crashes; a refusal points inside the text; what it
// accepts holds only well-formed UTF-8, unique names and bounded nesting, and written out again
// (json_quote for strings) reads back as the same tree, whose writing is then a fixed point.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void write(const text::JsonObject& object, std::string& out);

void write(const text::JsonValue& value, std::string& out) {
  if (const auto* s = value.string()) {
    out += text::json_quote(*s);
  } else if (const auto* n = value.integer()) {
    out += std::to_string(*n);
  } else if (const auto* o = value.object()) {
    write(*o, out);
  } else {
    out += "null";
  }
}

void write(const text::JsonObject& object, std::string& out) {
  out += '{';
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (i > 0) out += ',';
    out += text::json_quote(object[i].name);
    out += ':';
    write(object[i].value, out);
  }
  out += '}';
}

bool same(const text::JsonObject& a, const text::JsonObject& b);

bool same(const text::JsonValue& a, const text::JsonValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (a.string()) return *a.string() == *b.string();
  if (a.integer()) return *a.integer() == *b.integer();
  if (a.object()) return same(*a.object(), *b.object());
  return true;
}

bool same(const text::JsonObject& a, const text::JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || !same(a[i].value, b[i].value)) return false;
  }
  return true;
}

// Names once per object, every string well-formed, nesting within the limit.
void check_tree(const text::JsonObject& object, std::size_t depth) {
  check(depth <= text::kMaxJsonDepth);
  std::set<std::string_view> names;
  for (const text::JsonMember& member : object) {
    check(names.insert(member.name).second);
    check(!text::utf8::first_invalid(member.name));
    if (const auto* s = member.value.string()) check(!text::utf8::first_invalid(*s));
    if (const auto* o = member.value.object()) check_tree(*o, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto read = text::read_json_object(input);
  if (!read) {
    check(read.error().offset <= input.size() && !read.error().reason.empty());
    return 0;
  }
  check_tree(*read, 1);
  std::string written;
  write(*read, written);
  const auto again = text::read_json_object(written);
  check(again.has_value() && same(*read, *again));
  std::string rewritten;
  write(*again, rewritten);
  check(rewritten == written);
  return 0;
}
