// SPDX-License-Identifier: Apache-2.0
// The strict JSON reader behind send --jsonl: what it takes, what it refuses and where, and that
// whatever it takes a general JSON parser reads the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/json.hpp"
#include "text/utf8.hpp"

namespace {

using nlohmann::json;
using namespace std::string_literals;

// The two as_json overloads call each other, so this one is declared ahead of the other. Together
// they turn a whole tree read by the reader into nlohmann's type, so that one == compares all of
// it with json::parse.
json as_json(const text::JsonObject& object);

// Each accessor gives a null pointer when the value is of another kind, so the kinds are tried in
// turn. The last line dereferences object() without a check: it relies on a value being a string,
// an integer, null or an object. A new kind of value needs its own line before it.
json as_json(const text::JsonValue& value) {
  if (const auto* s = value.string()) return *s;
  if (const auto* n = value.integer()) return *n;
  if (value.is_null()) return nullptr;
  return as_json(*value.object());
}

json as_json(const text::JsonObject& object) {
  // A default-constructed json is null and would stay null for an object without members, so {}
  // would not compare equal to what json::parse gives.
  json out = json::object();
  // nlohmann's object does not keep the order of members, so a comparison made through here says
  // nothing about order.
  for (const auto& m : object) out[m.name] = as_json(m.value);
  return out;
}

TEST(JsonReader, ReadsObjectsOfStringsWholeNumbersAndObjects) {
  const std::vector<std::string> cases = {
      "{}",
      " \t\r\n{ } \r\n",
      R"({"from_id":"alice","body":"hi"})",
      R"({"n":0,"m":-0,"big":9223372036854775807,"small":-9223372036854775808})",
      R"({"headers":{"correlation-id":"r-1","reply-to":"alice"},"ttl_seconds":60})",
      R"({"a":{"b":{"c":{}}}})",
      R"({"until_ms":null,"n":{"m":null}})",
      R"({"e":"\" \\ \/ \b \f \n \r \t"})",
      R"({"u":"\u0041\u00e9\u20AC\ud83d\ude00\u0000"})",
      "{\"raw\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"}",
      R"({"":""})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const auto read = text::read_json_object(text);
    ASSERT_TRUE(read) << read.error().offset << ": " << read.error().reason;
    // The parser holds a number without a minus sign as unsigned while as_json makes signed ones;
    // nlohmann compares the two by value, so 9223372036854775807 still matches.
    EXPECT_EQ(as_json(*read), json::parse(text));
  }
  // Members keep their order, and escapes come out as the bytes they stand for.
  const auto read = text::read_json_object(R"({"z":"\ud83d\ude00","a":"\u0000x"})");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "z");
  // The pair d83d de00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
  EXPECT_EQ(*(*read)[0].value.string(), "\xf0\x9f\x98\x80");
  // The s suffix keeps the zero byte; as a plain literal the expected text would end before it and
  // be empty.
  EXPECT_EQ(*(*read)[1].value.string(), "\0x"s);
}

TEST(JsonReader, RefusesWhatIsNotTakenSayingWhereAndWhy) {
  struct Case {
    std::string text;
    // Counted in bytes from 0. In {"a":1,} the comma is byte 6 and the brace found in place of a
    // name is byte 7.
    std::size_t offset;
    std::string reason;  // the start of it
  };
  // Where the offset points depends on the fault: a number out of range, or a string never closed,
  // is reported at its first byte (5 in {"a":"x}), but a bad escape or byte inside a string at
  // that escape or byte (6). A fault in the second half of a surrogate pair is reported at the
  // first escape.
  const std::vector<Case> cases = {
      {"", 0, "an empty text"},
      {"   ", 3, "an empty text"},
      {"[]", 0, "expected an object, not an array"},
      {"\"s\"", 0, "expected an object"},
      {"{} {}", 3, "more after the object"},
      {"{", 1, "expected a member's name (a string) or '}'"},
      {"{\"a\"}", 4, "expected ':'"},
      {"{\"a\":1,}", 7, "expected a member's name"},
      {"{\"a\":1 \"b\":2}", 7, "expected ',' or '}'"},
      {"{a:1}", 1, "expected a member's name"},
      {"{\"a\":1,\"a\":2}", 7, "the name \"a\" is given twice"},
      {"{\"a\":[1]}", 5, "expected a string, a whole number, null or an object, not an array"},
      {"{\"a\":true}", 5, "expected a string, a whole number, null or an object, not true"},
      {"{\"a\":nul}", 5, "expected a string, a whole number, null or an object"},
      {"{\"a\":nullx}", 9, "expected ',' or '}'"},
      {"{\"a\":1.5}", 5, "a number with a fraction or an exponent"},
      {"{\"a\":1e3}", 5, "a number with a fraction or an exponent"},
      {"{\"a\":01}", 5, "a number with a leading zero"},
      {"{\"a\":-}", 6, "expected a digit"},
      {"{\"a\":+1}", 5, "expected a string"},
      {"{\"a\":Null}", 5, "expected a string"},
      {"{\"a\":9223372036854775808}", 5, "a number that does not fit in 64 bits"},
      {"{\"a\":-9223372036854775809}", 5, "a number that does not fit in 64 bits"},
      {"{\"a\":\"x}", 5, "a string without its closing quote"},
      {"{\"a\":\"\tx\"}", 6, "a control character in a string"},
      {"{\"a\":\"\xff\"}", 6, "a string that is not well-formed UTF-8"},
      {"{\"a\":\"\xed\xa0\x80\"}", 6, "a string that is not well-formed UTF-8"},  // a surrogate
      {"{\"a\":\"\xc0\xaf\"}", 6, "a string that is not well-formed UTF-8"},      // overlong
      {"{\"a\":\"\xe2\x82\"}", 6, "a string that is not well-formed UTF-8"},      // cut short
      {"{\"a\":\"\\x\"}", 6, "an unknown escape"},
      {"{\"a\":\"\\", 6, "a string that ends in a backslash"},
      {"{\"a\":\"\\u12\"}", 6, "\\u without four hexadecimal digits"},
      {"{\"a\":\"\\u12g4\"}", 6, "\\u without four hexadecimal digits"},
      {"{\"a\":\"\\ud83d\"}", 6, "\\u escape of a high surrogate without a low one"},
      {"{\"a\":\"\\ud83d\\u0041\"}", 6, "\\u escape of a high surrogate without a low one"},
      {"{\"a\":\"\\ude00\"}", 6, "\\u escape of a low surrogate without a high one"},
      {"{\"a\":1", 6, "expected ',' or '}'"},
      {"{\"a\":", 5, "the text ends where a value belongs"},
      {"\xef\xbb\xbf{}", 0, "expected an object"},  // a byte-order mark
  };
  for (const Case& c : cases) {
    // Some of these texts hold control characters or bytes that are not UTF-8; PrintToString
    // escapes them in the trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto read = text::read_json_object(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().offset, c.offset) << read.error().reason;
    EXPECT_TRUE(read.error().reason.starts_with(c.reason)) << read.error().reason;
  }
}

TEST(JsonReader, NestingIsBounded) {
  // The innermost {} is itself one level, so both loops start at 1: depth 1 gives {} and depth 3
  // gives {"a":{"a":{}}}.
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
    text += "{}";
    for (std::size_t i = 1; i < depth; ++i) text += "}";
    return text;
  };
  // The limit itself is still taken; one level more is refused.
  EXPECT_TRUE(text::read_json_object(nested(text::kMaxJsonDepth)));
  const auto deep = text::read_json_object(nested(text::kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().reason.starts_with("objects nested more than")) << deep.error().reason;
  // Far deeper than any stack would take if it were followed.
  EXPECT_FALSE(text::read_json_object(nested(1'000'000)));
}

// A name repeated far from its first use is found too.
TEST(JsonReader, ADuplicateAmongManyMembersIsFound) {
  // The text is left open after a trailing comma, so each use below adds its own last member and
  // the closing brace.
  std::string text = "{";
  for (int i = 0; i < 100'000; ++i)
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const auto many = text::read_json_object(text + "\"last\":0}");
  ASSERT_TRUE(many) << many.error().reason;
  EXPECT_EQ(many->size(), 100'001u);
  EXPECT_EQ(*many->back().value.integer(), 0);
  const auto repeated = text::read_json_object(text + "\"m7\":0}");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().reason, "the name \"m7\" is given twice");
  // The second "m7" starts right where the shared text ends, so the offset is that of the repeated
  // name, not of its first use.
  EXPECT_EQ(repeated.error().offset, text.size());
}

// What json_quote writes, read back, is the text it was given: every code point, each escape.
TEST(JsonReader, ReadsBackWhatJsonQuoteWrites) {
  std::vector<std::string> texts = {"", "plain", "\0\x01\x1f\x7f"s, "\"\\/\b\f\n\r\t"};
  std::string all;
  // Steps by one up to U+10FFF, which takes in the first four-byte code points, then by 0x101,
  // which moves the low byte on by one each time and so still varies the trailing bytes.
  for (char32_t c = 0; c < 0x110000; c += (c < 0x11000 ? 1 : 0x101)) {
    // Surrogates have no well-formed UTF-8, and one encoded here would fail the check after the
    // loop.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      // For U+20AC: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give e2 82 ac.
      utf8 += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    all += utf8;
  }
  // Checks the encoder above first, so that a slip there is not taken for a fault of the reader.
  ASSERT_FALSE(text::utf8::first_invalid(all));
  texts.push_back(all);
  for (const std::string& t : texts) {
    // The text goes through as a name as well as a value; the "k" makes the two differ.
    const std::string line = "{" + text::json_quote("k" + t) + ":" + text::json_quote(t) + "}";
    const auto read = text::read_json_object(line);
    ASSERT_TRUE(read) << read.error().offset << ": " << read.error().reason;
    ASSERT_EQ(read->size(), 1u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on failure, and the
    // longest runs to some 200 KB.
    EXPECT_TRUE((*read)[0].name == "k" + t);
    EXPECT_TRUE(*(*read)[0].value.string() == t);
  }
  // And nlohmann's escapes of every code point below U+10000, surrogate pairs above it.
  const auto escaped = json({{"all", all}}).dump(-1, ' ', true);  // \uXXXX for all but ASCII
  const auto read = text::read_json_object(escaped);
  ASSERT_TRUE(read) << read.error().offset << ": " << read.error().reason;
  EXPECT_TRUE(*(*read)[0].value.string() == all);
}

// Texts changed at random from valid lines: whatever the reader takes, a general parser takes
// too and reads the same (the reader's refusals of valid JSON are its subset's, listed above).
TEST(JsonReader, WhatItTakesAGeneralParserReadsTheSame) {
  const std::vector<std::string> seeds = {
      R"({"from_id":"alice","body":"hi \u00e9 \ud83d\ude00","ttl_seconds":60,"delay_ms":-5})",
      R"({"headers":{"correlation-id":"r-1","reply-to":"alice"},"body":"\n\t\\\""})",
      "{\"a\":{\"b\":{}},\"c\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"d\":0}",
  };
  const std::string alphabet =
      "{}[]:,\"\\/u0123456789abcdefABCDEF-+.eE \t\r\ntrufalsn\x7f\x80\xc3\xff";
  // The standard fixes this generator's output, and the draws below use % rather than a library
  // distribution, whose results may differ between implementations.
  std::mt19937 random(20261221);  // fixed: the same texts every run
  std::size_t taken = 0;
  constexpr int kTexts = 20000;
  for (int i = 0; i < kTexts; ++i) {
    std::string text = seeds[static_cast<std::size_t>(i) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // Erasing can empty a short text, and the % text.size() below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    const auto read = text::read_json_object(text);
    if (!read) {
      // The offset may equal the size: a text that ends too soon is refused at its end, as "{" is
      // at 1. Nothing more is asked of a refusal, since the general parser may well take the same
      // text.
      EXPECT_LE(read.error().offset, text.size()) << testing::PrintToString(text);
      continue;
    }
    ++taken;
    json general;
    ASSERT_NO_THROW(general = json::parse(text)) << testing::PrintToString(text);
    EXPECT_EQ(as_json(*read), general) << testing::PrintToString(text);
  }
  // Some edits keep a valid line (a changed letter in a string): the comparison did happen.
  EXPECT_GT(taken, 100u);
}

}  // namespace
