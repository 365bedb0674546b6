// SPDX-License-Identifier: Apache-2.0
// Taking messages through a Spool's handler, on both homes: each is marked delivered only once
// the handler accepted it; a refusal or a throw leaves it and those after it pending; many
// Spools, in threads and processes, take each message exactly once. Where the handler runs is
// a difference by design: inside the write transaction on a file, outside any on a server.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/spool_handle.hpp>
#include "conformance/home.hpp"
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"

namespace perch_conformance {
namespace {

using namespace std::chrono_literals;
using perch_test::ok;

class Take : public OnHome {
 protected:
  // Sends `count` messages to perch "p"; gives them as peek_all lists them.
  std::vector<spool::PendingMessage> send_some(int count) {
    auto s = open();
    for (int i = 1; i <= count; ++i) {
      n.sent(s.send(i % 2 == 0 ? "" : "w" + std::to_string(i),
                    "body " + std::to_string(i) + "\nline two"));
    }
    return ok(s.peek_all());
  }
  std::vector<spool::PendingMessage> pending() {
    auto listed = open().peek_all();
    EXPECT_TRUE(listed) << listed.error().describe();
    return listed ? *listed : std::vector<spool::PendingMessage>{};
  }
  // A take on a Spool opened for it, as a reader that opens per batch would do.
  std::expected<spool::Taken, spool::SpoolError> take(std::size_t limit,
                                                      const spool::TakeHandler& handler) {
    auto opened = try_open();
    if (!opened) return std::unexpected(opened.error());
    return opened->take(limit, handler);
  }

  Ordinals n;
};

struct Seen {
  spool::PendingMessage message;
  std::size_t index;
  std::size_t count;
};

TEST_P(Take, HandsOutMessagesAsValuesOldestFirstUpToTheLimit) {
  const auto sent = send_some(5);
  ASSERT_EQ(sent.size(), 5u);
  std::vector<Seen> seen;
  const auto record = [&](const spool::PendingMessage& m, std::size_t index, std::size_t count) {
    seen.push_back({m, index, count});
    return true;
  };

  auto first = take(3, record);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->selected, 3u);
  EXPECT_EQ(first->marked, 3u);
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].message, sent[i]) << i;  // id, from_id, body and created_at
    EXPECT_EQ(seen[i].index, i);
    EXPECT_EQ(seen[i].count, 3u);
  }
  EXPECT_EQ(pending(), (std::vector<spool::PendingMessage>{sent[3], sent[4]}));

  seen.clear();
  auto rest = take(spool::kTakeAll, record);
  ASSERT_TRUE(rest) << rest.error().describe();
  EXPECT_EQ(rest->marked, 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, sent[3]);
  EXPECT_EQ(seen[1].message, sent[4]);
  EXPECT_EQ(seen[1].count, 2u);

  seen.clear();
  auto none = take(spool::kTakeAll, record);
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_EQ(none->selected, 0u);
  EXPECT_TRUE(seen.empty());
}

// What the handler did with the message at `stop`: accepted all, refused it, or threw.
TEST_P(Take, WhatTheHandlerAcceptedBeforeAFailureIsMarkedAndTheRestStaysPending) {
  enum class Handler { accepts, refuses, throws };
  struct Case {
    const char* what;
    Handler handler;
    std::size_t stop;  // the index at which it refuses or throws
  };
  const Case cases[] = {
      {"accepts every one", Handler::accepts, 0},  {"refuses the first", Handler::refuses, 0},
      {"refuses the third", Handler::refuses, 2},  {"refuses the last", Handler::refuses, 4},
      {"throws at the first", Handler::throws, 0}, {"throws at the fourth", Handler::throws, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases[0]) renew_root();  // each case on a spool of its own
    const auto sent = send_some(5);
    ASSERT_EQ(sent.size(), 5u);
    std::size_t calls = 0;
    const auto handler = [&](const spool::PendingMessage&, std::size_t index, std::size_t) {
      ++calls;
      if (c.handler == Handler::refuses && index == c.stop) return false;
      if (c.handler == Handler::throws && index == c.stop) throw std::runtime_error("handler");
      return true;
    };
    const std::size_t accepted = c.handler == Handler::accepts ? sent.size() : c.stop;
    if (c.handler == Handler::throws) {
      EXPECT_THROW((void)take(spool::kTakeAll, handler), std::runtime_error);
    } else {
      auto taken = take(spool::kTakeAll, handler);
      ASSERT_TRUE(taken) << taken.error().describe();
      EXPECT_EQ(taken->selected, sent.size());
      EXPECT_EQ(taken->marked, accepted);
    }
    // Nothing is handed out after the failure.
    EXPECT_EQ(calls, c.handler == Handler::accepts ? sent.size() : c.stop + 1);
    EXPECT_EQ(pending(), std::vector<spool::PendingMessage>(sent.begin() + accepted, sent.end()));
  }
}

// One Spool, kept open across takes: a handler that refuses or throws leaves its message
// pending for the next take; one that accepts has it marked delivered.
TEST_P(Take, FailedThrownAndAcceptedOnOneKeptSpool) {
  auto kept = open();
  const auto id = n.sent(kept.send("w1", "the message"));
  enum class Handler { refuses, throws, accepts };
  struct Step {
    Handler handler;
    std::int64_t pending_after;
  };
  const Step steps[] = {{Handler::refuses, 1}, {Handler::throws, 1}, {Handler::accepts, 0}};
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.handler));
    const auto handler = [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
      EXPECT_EQ(m.id, id);
      EXPECT_EQ(m.from_id, "w1");
      EXPECT_EQ(m.body, "the message");
      ++seen;
      if (step.handler == Handler::throws) throw std::runtime_error("handler failed");
      return step.handler == Handler::accepts;
    };
    if (step.handler == Handler::throws) {
      EXPECT_THROW((void)kept.take(1, handler), std::runtime_error);
    } else {
      auto taken = kept.take(1, handler);
      ASSERT_TRUE(taken) << taken.error().describe();
      EXPECT_EQ(taken->selected, 1u);
      EXPECT_EQ(taken->marked, step.handler == Handler::accepts ? 1u : 0u);
    }
    EXPECT_EQ(ok(kept.pending_count()), step.pending_after);
    // What another Spool sees: nothing is left locked or half done.
    EXPECT_EQ(ok(open().pending_count()), step.pending_after);
  }
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(ok(kept.stats()).delivered, 1);
  EXPECT_TRUE(ok(kept.peek_states()).empty());
}

// Takes of shrinking and growing batches on one Spool: each hands out exactly its own messages,
// nothing left over from an earlier, larger batch.
TEST_P(Take, EachBatchOnOneKeptSpoolHandsOutOnlyItsOwn) {
  auto kept = open();
  std::int64_t next = 1;
  struct Step {
    int sent;
    std::size_t limit;
    std::size_t expected;
  };
  const Step steps[] = {{5, spool::kTakeAll, 5}, {3, 2, 2}, {0, 5, 1}, {0, 5, 0},
                        {70, 100, 70},           {2, 1, 1}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.sent) + " sent, limit " + std::to_string(step.limit));
    for (int i = 0; i < step.sent; ++i) {
      ASSERT_TRUE(kept.send("w", "body " + std::to_string(next + i)));
    }
    std::vector<std::string> bodies;
    auto taken = kept.take(
        step.limit, [&](const spool::PendingMessage& m, std::size_t index, std::size_t count) {
          EXPECT_EQ(index, bodies.size());
          EXPECT_EQ(count, step.expected);
          bodies.push_back(m.body);
          return true;
        });
    ASSERT_TRUE(taken) << taken.error().describe();
    EXPECT_EQ(taken->selected, step.expected);
    EXPECT_EQ(taken->marked, step.expected) << "counted marks of an earlier take";
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < step.expected; ++i) {
      expected.push_back("body " + std::to_string(next + static_cast<std::int64_t>(i)));
    }
    EXPECT_EQ(bodies, expected);
    next += static_cast<std::int64_t>(step.expected);
  }
}

// A take whose handler refuses part-way, then one that accepts all, on one Spool: each reports
// and marks its own, and a handler that moves the message out leaves the take whole.
TEST_P(Take, ASecondTakeCountsAndMarksOnlyItsOwn) {
  auto kept = open();
  for (int i = 1; i <= 5; ++i) n.sent(kept.send("w", "body " + std::to_string(i)));
  auto first =
      kept.take(spool::kTakeAll, [](spool::PendingMessage& m, std::size_t index, std::size_t) {
        const std::string body = std::move(m.body);  // taken over, not copied
        return index < 2 && !body.empty();
      });
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->selected, 5u);
  EXPECT_EQ(first->marked, 2u);
  std::vector<std::int64_t> ids;
  auto second = kept.take(spool::kTakeAll, [&](spool::PendingMessage& m, std::size_t, std::size_t) {
    ids.push_back(m.id);
    m.id = -1;  // what the handler does to its message is its own affair
    return true;
  });
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_EQ(second->selected, 3u);
  EXPECT_EQ(second->marked, 3u);
  EXPECT_EQ(n.ordinals(ids), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(ok(kept.stats()).delivered, 5);
  EXPECT_EQ(ok(kept.mark_pending(n.ids())), std::vector<std::int64_t>{})
      << "a message left undelivered";
  auto third = kept.take(
      spool::kTakeAll, [](const spool::PendingMessage&, std::size_t, std::size_t) { return true; });
  ASSERT_TRUE(third) << third.error().describe();
  EXPECT_EQ(third->selected, 0u);
  EXPECT_EQ(third->marked, 0u);
}

// A file's take runs its handler inside its write transaction: no other writer gets in, and
// nothing is marked until the take commits. A server's runs it outside any transaction, with
// the batch leased for take_lease: others write meanwhile, and a handler slower than that lease
// can see its message handed to another reader.
TEST_P(Take, TheHandlerHoldsTheWriteLockOnAFileAndNoLockOnAServer) {
  perch_test::TestClock clock;
  const auto on_clock = [&](spool::SpoolOptions options) {
    options.clock = clock.wall();
    return open(options);
  };
  auto taker = on_clock({.take_lease = 10s});
  auto other = on_clock({.busy_timeout = 0ms});
  auto looker = on_clock({.read_only = true});
  for (const char* body : {"one", "two"}) n.sent(taker.send("", body));
  std::vector<std::string> sends;
  std::vector<std::int64_t> delivered_seen;
  auto taken =
      taker.take(spool::kTakeAll, [&](const spool::PendingMessage&, std::size_t, std::size_t) {
        const auto sent = other.send("", "meanwhile");
        sends.push_back(sent ? "sent" : sent.error().is_busy() ? "busy" : sent.error().describe());
        if (sent) n.sent(sent);
        delivered_seen.push_back(ok(looker.stats()).delivered);
        return true;
      });
  ASSERT_TRUE(taken) << taken.error().describe();
  EXPECT_EQ(taken->marked, 2u);
  EXPECT_EQ(delivered_seen, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(ok(looker.stats()).delivered, 2);
  if (on_server()) {
    EXPECT_EQ(sends, (std::vector<std::string>{"sent", "sent"}));
  } else {
    EXPECT_EQ(sends, (std::vector<std::string>{"busy", "busy"}));
  }
  (void)ok(taker.drain_all());

  // The handler outlives its message's lease, and another reader leases it meanwhile.
  const auto id = n.sent(taker.send("", "slow"));
  std::vector<std::string> others;
  auto slow = taker.take(1, [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
    EXPECT_EQ(m.id, id);
    clock.advance(11s);
    const auto leased = other.lease(1, 1min);
    if (!leased) {
      others.push_back(leased.error().is_busy() ? "busy" : leased.error().describe());
    } else {
      others.push_back(n.leased(*leased));
      if (!leased->empty()) {
        EXPECT_EQ(n.outcome(other.ack(perch_test::tokens_of(*leased))), "ok");
      }
    }
    return true;
  });
  ASSERT_TRUE(slow) << slow.error().describe();
  if (on_server()) {
    EXPECT_EQ(others, (std::vector<std::string>{"5/a2/l2"}))
        << "a message whose take's lease ran out was not handed to another reader";
  } else {
    EXPECT_EQ(others, (std::vector<std::string>{"busy"}));
    EXPECT_EQ(slow->marked, 1u);
  }
  // Delivered once, whoever marked it: with the two sent meanwhile on a server.
  EXPECT_EQ(ok(looker.stats()).delivered, on_server() ? 5 : 3);
  EXPECT_TRUE(ok(looker.peek_states()).empty());
}

// Prune on one kept Spool, after sends and drains and a second time: each call gives the rows
// it deleted itself, not what the connection changed before.
TEST_P(Take, EachPruneOnAKeptSpoolCountsItsOwnDeletions) {
  auto kept = open();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(kept.send("w", "m" + std::to_string(i)));
  ASSERT_EQ(ok(kept.drain_one()), "__REPLY_TO__:w\nm0");
  ASSERT_EQ(ok(kept.drain_one()), "__REPLY_TO__:w\nm1");
  const std::int64_t cut_off = 4'000'000'000;
  EXPECT_EQ(ok(kept.prune_delivered(cut_off)), 2);
  EXPECT_EQ(ok(kept.prune_delivered(cut_off)), 0);
  ASSERT_TRUE(kept.send("w", "m4"));
  ASSERT_EQ(
      ok(kept.drain_all()),
      (std::vector<std::string>{"__REPLY_TO__:w\nm2", "__REPLY_TO__:w\nm3", "__REPLY_TO__:w\nm4"}));
  EXPECT_EQ(ok(kept.prune_delivered(cut_off)), 3);
  EXPECT_EQ(perch_test::shown_stats(ok(kept.stats())),
            "pending 0 in_flight 0 delayed 0 parked 0 delivered 0 expired 0");
}

// Takers in threads, each on a Spool of its own, then in processes: every message is handed out
// exactly once between them.
std::vector<std::int64_t> take_until_empty(const fs::path& root, std::size_t batch,
                                           std::size_t max_takes) {
  std::vector<std::int64_t> ids;
  auto kept = ok(spool::Spool::open("p", root));
  for (std::size_t i = 0; i < max_takes; ++i) {
    auto taken = kept.take(batch, [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
      ids.push_back(m.id);
      return true;
    });
    if (!taken) throw std::runtime_error(taken.error().describe());
    if (taken->selected == 0) return ids;
  }
  throw std::runtime_error("still taking after " + std::to_string(max_takes) + " takes, " +
                           std::to_string(ids.size()) + " ids");
}

// A taker process: this executable started again as "take:ROOT|BATCH|MAX", printing the ids it
// took one a line.
const perch_test::Role take_role("take", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 3) return 2;
  std::string out;
  int code = 0;
  try {
    for (const auto id :
         take_until_empty(perch_test::utf8_path(f[0]), std::stoul(f[1]), std::stoul(f[2]))) {
      out += std::to_string(id) + "\n";
    }
  } catch (const std::exception& e) {
    out = std::string("failed: ") + e.what() + "\n";
    code = 1;
  }
  perch_test::write_raw(1, out);
  return code;
});

TEST_P(Take, ManySpoolsInThreadsAndProcessesTakeEachMessageOnce) {
  constexpr std::int64_t kMessages = 400;
  constexpr int kTakers = 6;
  for (const bool processes : {false, true}) {
    SCOPED_TRACE(processes ? "processes" : "threads");
    auto fresh = fresh_root();
    ASSERT_TRUE(fresh) << fresh.error();
    const fs::path at = *fresh;
    Ordinals sent;
    {
      auto writer = ok(spool::Spool::open("p", at, {.durability = spool::Durability::normal}));
      for (std::int64_t i = 0; i < kMessages; ++i) {
        sent.sent(writer.send("w", "m" + std::to_string(i)));
      }
    }
    std::vector<std::int64_t> all;
    if (!processes) {
      std::vector<std::vector<std::int64_t>> taken(kTakers);
      std::vector<std::string> failures(kTakers);
      std::vector<std::thread> threads;
      for (int t = 0; t < kTakers; ++t) {
        threads.emplace_back([&, t] {
          try {
            taken[t] = take_until_empty(at, 1 + t % 3, kMessages + 1);
          } catch (const std::exception& e) {
            failures[t] = e.what();
          }
        });
      }
      for (auto& thread : threads) thread.join();
      for (int t = 0; t < kTakers; ++t) {
        EXPECT_EQ(failures[t], "") << "taker " << t;
        all.insert(all.end(), taken[t].begin(), taken[t].end());
      }
    } else {
      std::vector<perch_test::Child> children;
      for (int t = 0; t < kTakers; ++t) {
        children.push_back(perch_test::start_role("take", perch_test::utf8(at) + "|" +
                                                              std::to_string(1 + t % 3) + "|" +
                                                              std::to_string(kMessages + 1)));
      }
      for (auto& child : children) {
        const auto r = child.finish();
        EXPECT_EQ(r.exit_code, 0) << r.summary();
        std::istringstream lines(r.out);
        for (std::int64_t id; lines >> id;) all.push_back(id);
      }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, sent.ids());
    EXPECT_EQ(ok(ok(spool::Spool::open("p", at)).pending_count()), 0);
  }
}

PERCH_ON_BOTH_HOMES(Take);

}  // namespace
}  // namespace perch_conformance
