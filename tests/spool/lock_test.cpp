// SPDX-License-Identifier: Apache-2.0
// A write lock held by another connection past the busy timeout: writers wait about 5 s and
// fail with a database failure, changing nothing; readers go on.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/spool.hpp>
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using Clock = std::chrono::steady_clock;

struct Locked {
  Locked() {
    (void)spool::open_spool("p", tmp.path()).value();
    db = std::make_unique<perch_test::RawDb>(tmp / "p" / "spool.db");
    db->exec(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
        "('a', 'kept', 0, 0), ('b', 'expired', 0, 1)");
    db->exec("BEGIN IMMEDIATE");
  }
  ~Locked() {
    try {
      db->exec("ROLLBACK");
    } catch (const std::exception& e) {  // a destructor must not throw
      ADD_FAILURE() << "ROLLBACK: " << e.what();
    }
  }
  std::string state() const {
    std::string out;
    for (const auto& row : db->rows("SELECT id, delivered FROM messages ORDER BY id")) {
      out += row[0] + ":" + row[1] + " ";
    }
    return out;
  }
  perch_test::TempDir tmp;
  std::unique_ptr<perch_test::RawDb> db;
};

template <typename T>
std::optional<spool::SpoolError> error_of(const std::expected<T, spool::SpoolError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

void expect_busy_failure(const char* what, const spool::SpoolError& error, Clock::duration waited) {
  const auto* failure = error.get_if<spool::DatabaseFailure>();
  ASSERT_NE(failure, nullptr) << what << ": " << error.describe();
  EXPECT_EQ(failure->primary_code, 5) << what;  // busy
  EXPECT_TRUE(error.is_busy()) << what;
  EXPECT_GE(waited, std::chrono::milliseconds(4500)) << what << " gave up before the timeout";
}

TEST(WriteLock, WritersWaitOutTheBusyTimeoutThenFailChangingNothing) {
  Locked locked;
  const std::string before = locked.state();
  const std::int64_t ids[] = {1};
  using Op = std::function<std::optional<spool::SpoolError>()>;
  const std::pair<const char*, Op> operations[] = {
      {"drain_one", [&] { return error_of(spool::drain_one("p", locked.tmp.path())); }},
      {"drain_all", [&] { return error_of(spool::drain_all("p", locked.tmp.path())); }},
      {"peek_all", [&] { return error_of(spool::peek_all("p", locked.tmp.path())); }},
      {"mark_delivered",
       [&] { return error_of(spool::mark_delivered("p", ids, locked.tmp.path())); }},
  };
  for (const auto& [what, op] : operations) {
    const auto start = Clock::now();
    const auto error = op();
    const auto waited = Clock::now() - start;
    ASSERT_TRUE(error.has_value()) << what << " succeeded under a held write lock";
    expect_busy_failure(what, *error, waited);
    EXPECT_EQ(locked.state(), before) << what;
  }
  // A reader is not held up by the writer under write-ahead logging.
  auto count = spool::pending_count("p", locked.tmp.path());
  ASSERT_TRUE(count) << count.error().describe();
}

}  // namespace
