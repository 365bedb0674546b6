// SPDX-License-Identifier: Apache-2.0
// Texts read out of a spool: the UTF-8 check that drains and peeks make as they copy each text,
// against a plain decoder, and what they hand out for texts of every length and shape.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/spool.hpp>
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "text/utf8.hpp"

namespace {

namespace spool = common::spool;
namespace utf8 = text::utf8;

// One code point at a time, straight from the definition of well-formed UTF-8.
std::optional<std::size_t> reference_first_invalid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > text.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

// Every length up to 40 (past two of the sixteen-byte steps), with one sequence, well-formed or
// not, put at every position: the shapes that reach each branch of the fast paths.
std::vector<std::string> shapes() {
  const std::string inserts[] = {
      "",
      "\xC3\xA9",
      "\xE2\x82\xAC",
      "\xF0\x9F\x90\xA6",
      "\x80",
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80",
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x90",
      "\xC3\xA9\xFF",
      "\xEF\xBB\xBF",
      "\xF4\x8F\xBF\xBF",
  };
  std::vector<std::string> out;
  for (std::size_t length = 0; length <= 40; ++length) {
    std::string ascii;
    for (std::size_t i = 0; i < length; ++i) ascii.push_back(static_cast<char>('a' + i % 26));
    for (const auto& insert : inserts) {
      for (std::size_t at = 0; at <= length; ++at) {
        out.push_back(ascii.substr(0, at) + insert + ascii.substr(at));
      }
    }
  }
  out.push_back(std::string(100, 'x'));
  out.push_back(std::string(99, 'x') + "\xFF");
  out.push_back("\xC3\xA9" + std::string(100, 'x') + "\xC3\xA9");
  return out;
}

TEST(Utf8, CheckAndCheckingCopyAgreeWithADecoder) {
  for (const std::string& text : shapes()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto expected = reference_first_invalid(text);
    EXPECT_EQ(utf8::first_invalid(text), expected);
    // A buffer of exactly the text's size, so a write past it is caught under ASan.
    std::vector<char> out(text.size());
    const bool copied = utf8::copy_valid(out.data(), text);
    EXPECT_EQ(copied, !expected.has_value());
    if (copied) {
      EXPECT_EQ(std::string(out.begin(), out.end()), text);
    }
  }
}

TEST(Utf8, DrainsAndPeeksHandOutEveryReadableTextWholeAndLeaveTheRestPending) {
  perch_test::TempDir tmp;
  { ASSERT_TRUE(spool::open_spool("p", tmp.path())); }
  perch_test::RawDb db(tmp / "p" / "spool.db");
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(
                db.get(), "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, 7)", -1,
                &insert, nullptr),
            SQLITE_OK);
  // Each shape as the body with a sender and without one, and as the sender, bound as text
  // whatever its bytes, as a careless writer could store them.
  struct Row {
    std::string from_id, body;
    bool readable;
  };
  std::vector<Row> rows;
  for (const std::string& text : shapes()) {
    const bool readable = !reference_first_invalid(text).has_value();
    rows.push_back({"bob", text, readable});
    rows.push_back({"", text, readable});
    rows.push_back({text, "hi", readable});
  }
  db.exec("BEGIN");
  for (const Row& r : rows) {
    sqlite3_bind_text(insert, 1, r.from_id.data(), static_cast<int>(r.from_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, r.body.data(), static_cast<int>(r.body.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.exec("COMMIT");

  std::vector<spool::PendingMessage> expected_peek;
  std::vector<std::string> expected_drain;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].readable) continue;
    expected_peek.push_back({static_cast<std::int64_t>(i + 1), rows[i].from_id, rows[i].body, 7});
    expected_drain.push_back(spool::text_form(rows[i].from_id, rows[i].body));
  }
  ASSERT_LT(expected_drain.size(), rows.size()) << "no unreadable row to leave out";

  auto peeked = spool::peek_all("p", tmp.path());
  ASSERT_TRUE(peeked) << peeked.error().describe();
  EXPECT_TRUE(*peeked == expected_peek);
  auto drained = spool::drain_all("p", tmp.path());
  ASSERT_TRUE(drained) << drained.error().describe();
  EXPECT_EQ(*drained, expected_drain);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0"),
            static_cast<std::int64_t>(rows.size() - expected_drain.size()));
}

}  // namespace
