// SPDX-License-Identifier: Apache-2.0
// Leases on a spool file: rows another writer left unreadable, and the lease token's text. The
// lease contract itself is tested on both homes (tests/conformance/lease_test.cpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::ok;
using perch_test::shown_leased;
using perch_test::TempDir;
using perch_test::TestClock;

// A perch "p" in a scratch directory, and Spools on it that all read the test's clock.
struct World {
  TempDir tmp;
  TestClock clock;

  spool::Spool open(spool::SpoolOptions options = {}) const {
    options.clock = clock.wall();
    return ok(spool::Spool::open("p", tmp.path(), options));
  }
  fs::path file() const { return tmp / "p" / "spool.db"; }
};

// Rows that cannot be read are left out and stay pending, as a take leaves them: once they can
// be read (here mended behind the library's back), a lease, a take or a drain hands them out,
// on a spool where leases were used before as on any other.
TEST(LeaseOrder, UnreadableRowsAreLeftOutAndHandedOutOnceReadable) {
  struct Consumer {
    const char* what;
    std::function<std::vector<std::string>(spool::Spool&)> hand_out;
  };
  const Consumer consumers[] = {
      {"lease",
       [](spool::Spool& s) {
         std::vector<std::string> seen;
         for (const auto& m : ok(s.lease(spool::kTakeAll, 1min))) seen.push_back(m.message.body);
         return seen;
       }},
      {"take",
       [](spool::Spool& s) {
         std::vector<std::string> seen;
         (void)ok(s.take(spool::kTakeAll, [&](spool::PendingMessage& m, std::size_t, std::size_t) {
           seen.push_back(m.body);
           return true;
         }));
         return seen;
       }},
      {"drain_all", [](spool::Spool& s) { return ok(s.drain_all()); }},
  };
  for (const Consumer& c : consumers) {
    SCOPED_TRACE(c.what);
    World w;
    auto s = w.open();
    (void)ok(s.send("", "first"));
    const perch_test::RawDb db(w.file());
    db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', X'00ff', 1)");
    (void)ok(s.send("", "third"));
    EXPECT_EQ(shown_leased(ok(s.lease(spool::kTakeAll, 1min))), "1/a1/l1 3/a1/l1");
    EXPECT_EQ(db.integer("SELECT delivered FROM messages WHERE id = 2"), 0);
    (void)ok(s.send("", "fourth"));
    EXPECT_EQ(shown_leased(ok(s.lease(spool::kTakeAll, 1min))), "4/a1/l1");

    db.exec("UPDATE messages SET body = 'mended' WHERE id = 2");
    EXPECT_EQ(ok(s.pending_count()), 1);
    const auto peeked = ok(s.peek_all());
    ASSERT_EQ(peeked.size(), 1u);
    EXPECT_EQ(peeked[0].body, "mended");
    EXPECT_EQ(ok(s.stats()).pending, 1);
    EXPECT_TRUE(ok(s.wait_pending(0ms))) << "pending, and the wait does not see it";
    EXPECT_EQ(c.hand_out(s), std::vector<std::string>{"mended"})
        << "a message counted as pending that is never handed out";
  }
}

TEST(LeaseToken, IsWrittenAsIdDotLease) {
  EXPECT_EQ(to_string(spool::LeaseToken{12, 3}), "12.3");
  EXPECT_EQ(spool::parse_lease_token("12.3"), (spool::LeaseToken{12, 3}));
  EXPECT_EQ(spool::parse_lease_token("9223372036854775807.1"),
            (spool::LeaseToken{9223372036854775807, 1}));
  for (const char* bad : {"", "12", "12.", ".3", "12.3.4", "0.1", "1.0", "-1.2", "1.-2", "+1.2",
                          " 1.2", "1.2 ", "1,2", "1.2x", "9223372036854775808.1", "0x1.2"}) {
    EXPECT_EQ(spool::parse_lease_token(bad), std::nullopt) << bad;
  }
}

}  // namespace
