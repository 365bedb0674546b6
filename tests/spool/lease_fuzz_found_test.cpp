// SPDX-License-Identifier: Apache-2.0
// Faults the lease model fuzzer (fuzz/lease_model.cpp) found, each as the smallest sequence that
// shows it.
//
// A spool on which nothing made the lease tables yet (only plain sends) refuses every token as
// "was never leased", even one whose message is not in the spool or was delivered: the reason
// must be the one the message's own state gives, as it is once the tables exist.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using perch_test::ok;
using perch_test::TempDir;

// The reasons an ack of `tokens` is refused with, one per token, in order.
std::vector<std::string> refusals(spool::Spool& s, const std::vector<spool::LeaseToken>& tokens) {
  const auto acked = s.ack(tokens);
  if (acked) return {"acknowledged"};
  const auto* refused = acked.error().get_if<spool::LeaseRefused>();
  if (refused == nullptr) return {acked.error().describe()};
  std::vector<std::string> reasons;
  for (const auto& entry : refused->refused) reasons.push_back(entry.reason);
  return reasons;
}

TEST(LeaseFuzzFound, TokensOnASpoolWithoutLeaseTablesAreRefusedForTheirOwnReason) {
  const TempDir tmp;
  auto s = ok(spool::Spool::open("p", tmp.path()));
  const std::int64_t delivered = ok(s.send("a", "taken"));
  const std::int64_t kept = ok(s.send("a", "kept"));
  ASSERT_TRUE(ok(s.drain_one()).has_value());  // the first, delivered

  // The fuzzer's input: tokens whose ids no message has.
  EXPECT_EQ(refusals(s, {{2 + kept, -1}, {-1, -1}}),
            (std::vector<std::string>{"is not in the spool", "is not in the spool"}));
  EXPECT_EQ(refusals(s, {{delivered, 1}}), (std::vector<std::string>{"was delivered"}));
  EXPECT_EQ(refusals(s, {{kept, 1}}), (std::vector<std::string>{"was never leased"}));
}

}  // namespace
