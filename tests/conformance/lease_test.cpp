// SPDX-License-Identifier: Apache-2.0
// Leases on a Spool, on a clock the test moves, on both homes: the lifecycles of a leased
// message (ack, release, a lease running out and taken by another reader, extend, delays,
// parking and requeue), what the take, the drains and the counts leave alone, batch sends,
// headers, and bad input refused without changing anything.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include "conformance/home.hpp"
#include "support/expected.hpp"
#include "support/files.hpp"
#include "support/lease_view.hpp"

namespace perch_conformance {
namespace {

using namespace std::chrono_literals;
using perch_test::ok;
using perch_test::shown_stats;
using perch_test::TestClock;
using perch_test::tokens_of;

// Drives Spools through their public calls and compares what they report with short texts. A test
// takes a World on an empty root, opens one or more Spools that share its clock, sends through the
// World so that each id is recorded, then moves the clock by hand and checks states, leases and
// counts. Messages appear by send order and times as milliseconds since the World began, so one
// expected text serves both homes. A message sent past the World's recorder would show its raw id
// and break those texts.
constexpr std::int64_t kStartSecs = TestClock::kStartMillis / 1000;
// An id no message of these tests reaches, on either home.
constexpr std::int64_t kUnknownId = 1'000'000'000;

// A perch "p" under one root, Spools on it that all read the test's clock, and its messages by
// the order they were sent in.
struct World {
  // The root should be empty: ordinals start at 1 for the first message sent through this World,
  // and messages already there would show up in states() under their raw ids.
  explicit World(fs::path at) : root(std::move(at)) {}

  fs::path root;
  TestClock clock;
  // Declared after clock because its initializer reads it, and members are initialized in the
  // order they are declared. It stays fixed while the clock moves, so it is the zero point of
  // every time shown.
  spool::UnixMillis origin = clock.now();
  Ordinals n;

  // Takes the options by value so that it can put the test's clock in them, replacing one a caller
  // may have set. Spools opened here therefore agree on what time it is, which the cases with two
  // readers depend on.
  spool::Spool open(spool::SpoolOptions options = {}) const {
    options.clock = clock.wall();
    return ok(spool::Spool::open("p", root, options));
  }
  std::int64_t send(spool::Spool& s, std::string_view from_id, std::string_view body,
                    const spool::SendOptions& options = {}) {
    // Fails the test when the send fails; otherwise records the id, which makes this message the
    // next ordinal.
    return n.sent(s.send(from_id, body, options));
  }
  // Shows one bracket for each message, such as "[1 leased a1 until 24000]": the first message
  // sent, its state, one attempt so far, and the end of its lease 24 seconds after origin.
  // Acknowledged and expired messages are not in the text.
  std::string states(spool::Spool& s) const { return n.states(ok(s.peek_states()), origin); }
  // Shows each handed-out message as ordinal, attempt and lease number: "1/a2/l2" is the first
  // message on its second attempt under its second lease. Nothing leased gives an empty string.
  std::string leased(const std::vector<spool::LeasedMessage>& leased) const {
    return n.leased(leased);
  }
  template <typename T>
  std::string outcome(const std::expected<T, spool::SpoolError>& result) const {
    // Gives "ok" or the error as text. A refused token reads as ordinal, dot, lease number, so
    // "refused 1.2" is lease 2 of the first message.
    return n.outcome(result);
  }
  // Milliseconds since the world began, as states() writes times.
  std::int64_t at(spool::UnixMillis t) const { return (t - origin).count(); }
};

std::string stats_of(spool::Spool& s) { return shown_stats(ok(s.stats())); }

// Everything a refused call must leave as it was: what the spool reports, and on a file its
// files' bytes.
struct Snapshot {
  // Comparing two of these is how a test shows that a call had no effect. The dead letters are
  // kept beside the states because they are read through a call of their own.
  std::string states;
  std::string stats;
  std::string dead;
  std::string db;
  std::string wal;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// Takes its readings through the same Spool calls the tests use, so those reads must themselves
// leave the files' bytes alone for two snapshots around a refused call to be equal.
Snapshot snapshot(const World& w, spool::Spool& s) {
  std::string dead;
  for (const auto& d : ok(s.dead_letters())) {
    dead += std::to_string(d.message.id) + "/" + std::to_string(d.attempts) + " ";
  }
  Snapshot out{w.states(s), stats_of(s), dead, "", ""};
  // With no file path both byte strings stay empty and compare equal, so there the comparison
  // rests on the reported texts alone.
  if (!s.file().empty()) {
    out.db = perch_test::read_file(s.file());
    // The log is compared too, because with write-ahead logging a change goes to the log first and
    // the main file may look untouched. concat adds the suffix to the file name itself, with no
    // path separator.
    out.wal = perch_test::read_file(fs::path(s.file()).concat("-wal"));
  }
  return out;
}

// Wraps a single token, since the calls that settle or extend leases are given lists of them.
std::vector<spool::LeaseToken> one(spool::LeaseToken t) { return {t}; }

// Gives each case inside one test a World of its own, so that ordinals, lease numbers and the
// clock start over and no case sees the messages of the one before.
class Leases : public OnHome {
 protected:
  // A world on a root of its own: the test's first, then a new one each time.
  World world() {
    // The root made by SetUp serves the first World; later calls ask for another one. Handing out
    // the same root twice would let the second World find the first one's messages.
    if (!used_root_) {
      used_root_ = true;
      return World(root());
    }
    auto fresh = fresh_root();
    // Throws instead of asserting, because the ASSERT macros return without a value and so cannot
    // be used in a function that returns a World.
    if (!fresh) throw std::runtime_error(fresh.error());
    return World(*fresh);
  }

 private:
  bool used_root_ = false;
};

// Each lifecycle runs on a world of its own, with two Spools on the one perch: `a` and `b`,
// readers of their own (b parks after two attempts where a case says so).
struct Lifecycle {
  const char* what;
  // Applies to `b` alone; `a` is opened with the default options. A case about parking must
  // therefore let `b` do the leasing that reaches the limit.
  std::int64_t max_attempts;
  // Runs the case and checks it. A failed ASSERT inside returns from this function only, so the
  // lifecycles after it are still tried.
  std::function<void(World& w, spool::Spool& a, spool::Spool& b)> run;
};

const Lifecycle kLifecycles[] = {
    {"lease, then ack: delivered, never handed out again", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       const auto id = w.send(a, "alice", "hello");
       const auto leased = ok(a.lease(5, 30s));
       ASSERT_EQ(leased.size(), 1u);
       const auto& m = leased[0];
       // The sending time is in whole seconds, while lease ends are in milliseconds.
       EXPECT_EQ(m.message, (spool::PendingMessage{id, "alice", "hello", kStartSecs}));
       EXPECT_TRUE(m.headers.empty());
       EXPECT_EQ(m.attempt, 1);
       EXPECT_EQ(m.token, (spool::LeaseToken{id, 1}));
       EXPECT_EQ(m.lease_ends, w.clock.now() + 30s);
       EXPECT_EQ(stats_of(a), "pending 0 in_flight 1 delayed 0 parked 0 delivered 0 expired 0");
       EXPECT_EQ(w.leased(ok(b.lease(5, 30s))), "") << "handed out twice while leased";

       EXPECT_EQ(w.outcome(a.ack(one(m.token))), "ok");
       EXPECT_EQ(stats_of(a), "pending 0 in_flight 0 delayed 0 parked 0 delivered 1 expired 0");
       EXPECT_EQ(w.states(a), "");
       w.clock.advance(1h);  // long past the lease's end: an acknowledged message stays done
       EXPECT_EQ(w.leased(ok(b.lease(5, 30s))), "");
       EXPECT_EQ(w.outcome(a.ack(one(m.token))), "refused 1.1")
           << "an acknowledged lease acknowledged again";
     }},
    {"lease, release, lease again: attempt 2 under a new token", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       w.send(a, "", "again");
       const auto first = ok(a.lease(1, 30s));
       ASSERT_EQ(w.leased(first), "1/a1/l1");
       EXPECT_EQ(w.outcome(a.release(tokens_of(first))), "ok");
       EXPECT_EQ(stats_of(a), "pending 1 in_flight 0 delayed 0 parked 0 delivered 0 expired 0");
       // Releasing does not take the attempt back: the message is available again but still shows
       // a1, so the next lease is attempt 2.
       EXPECT_EQ(w.states(a), "[1 available a1]");

       const auto second = ok(b.lease(1, 30s));
       ASSERT_EQ(w.leased(second), "1/a2/l2");
       EXPECT_NE(second[0].token, first[0].token);
       // The message is now held under lease 2, so the token of lease 1 no longer matches, though
       // both name the same message.
       EXPECT_EQ(w.outcome(a.ack(tokens_of(first))), "refused 1.1");
       EXPECT_EQ(w.outcome(b.ack(tokens_of(second))), "ok");
       EXPECT_EQ(ok(a.stats()).delivered, 1);
     }},
    {"a lease runs out and another reader takes it: the first is refused and changes nothing", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       const auto id = w.send(a, "alice", "slow");
       const auto first = ok(a.lease(1, 10s));
       ASSERT_EQ(first.size(), 1u);
       w.clock.advance(10s);  // the lease's end: available again
       EXPECT_EQ(w.states(a), "[1 available a1]");
       const auto second = ok(b.lease(1, 30s));
       ASSERT_EQ(w.leased(second), "1/a2/l2");
       EXPECT_EQ(second[0].message, first[0].message);

       // Taken while the second reader holds the message, so a late call that disturbed the new
       // lease in some way would show up in the comparison below.
       const Snapshot before = snapshot(w, a);
       const std::string refused = "refused 1.1";
       EXPECT_EQ(w.outcome(a.ack(tokens_of(first))), refused);
       EXPECT_EQ(w.outcome(a.release(tokens_of(first))), refused);
       EXPECT_EQ(w.outcome(a.release(tokens_of(first), 5s)), refused);
       EXPECT_EQ(w.outcome(a.extend(tokens_of(first), 60s)), refused);
       // Asks once more to look inside the error, which the short text above leaves out: exactly
       // one refused entry, with a reason that is not empty.
       const auto ack = a.ack(tokens_of(first));
       ASSERT_FALSE(ack);
       const auto* why = ack.error().get_if<spool::LeaseRefused>();
       ASSERT_NE(why, nullptr);
       ASSERT_EQ(why->refused.size(), 1u);
       EXPECT_FALSE(why->refused[0].reason.empty());
       // The description is written for users and holds the real id, not the ordinal, so the
       // search is for the id that the send returned.
       EXPECT_NE(ack.error().describe().find(std::to_string(id)), std::string::npos)
           << ack.error().describe();
       EXPECT_EQ(snapshot(w, a), before);

       EXPECT_EQ(w.outcome(b.ack(tokens_of(second))), "ok");
       EXPECT_EQ(ok(a.stats()).delivered, 1);
     }},
    {"extend: not handed out before the new end, handed out from it", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       w.send(a, "", "long work");
       const auto leased = ok(a.lease(1, 10s));
       ASSERT_EQ(leased.size(), 1u);
       w.clock.advance(4s);
       const auto ends = a.extend(tokens_of(leased), 20s);
       ASSERT_TRUE(ends) << ends.error().describe();
       // The new end counts from the moment of the call, not from the old end: 4 s passed plus 20
       // s gives 24000, where adding to the old end of 10 s would give 30000.
       EXPECT_EQ(w.at(*ends), 24'000);
       EXPECT_EQ(w.states(a), "[1 leased a1 until 24000]");

       w.clock.advance(6s);  // the first lease's end
       EXPECT_EQ(w.leased(ok(b.lease(1, 30s))), "");
       // The two sides of the boundary: at 23999 the lease still holds, and at 24000 the message
       // is free. The end is the first instant at which another reader may have it.
       w.clock.set(*ends - 1ms);
       EXPECT_EQ(w.leased(ok(b.lease(1, 30s))), "");
       EXPECT_EQ(stats_of(b), "pending 0 in_flight 1 delayed 0 parked 0 delivered 0 expired 0");
       w.clock.set(*ends);
       EXPECT_EQ(w.leased(ok(b.lease(1, 30s))), "1/a2/l2");
     }},
    {"release with a delay: not available before it passes, available from then", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       w.send(a, "", "later");
       const auto leased = ok(a.lease(1, 10s));
       w.clock.advance(1s);
       EXPECT_EQ(w.outcome(a.release(tokens_of(leased), 5s)), "ok");
       // The delay runs from the release, one second in, so it ends at 1000 + 5000 = 6000.
       EXPECT_EQ(w.states(a), "[1 delayed a1 until 6000]");
       EXPECT_EQ(stats_of(a), "pending 0 in_flight 0 delayed 1 parked 0 delivered 0 expired 0");
       w.clock.set(w.origin + 6s - 1ms);
       EXPECT_EQ(w.leased(ok(b.lease(1, 30s))), "");
       EXPECT_EQ(ok(b.pending_count()), 0);
       w.clock.set(w.origin + 6s);
       EXPECT_EQ(ok(b.pending_count()), 1);
       EXPECT_EQ(w.leased(ok(b.lease(1, 30s))), "1/a2/l2");
     }},
    {"the last attempt runs out: parked, then requeued with its attempts from 1", 2,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       const auto id = w.send(a, "bob", "poison");
       EXPECT_EQ(w.leased(ok(b.lease(1, 10s))), "1/a1/l1");
       w.clock.advance(10s);
       // The first lease ran from 0 to 10 s and this one runs from 10 to 20 s. It is the second
       // attempt of the two that `b` allows.
       const auto last = ok(b.lease(1, 10s));
       ASSERT_EQ(w.leased(last), "1/a2/l2");
       w.clock.advance(15s);  // five seconds past the last lease's end

       // The clock stands at 25 s. `b` asks first, as it is the reader opened with the limit of
       // two; after that neither reader, nor the drains, the peek or the count, may see the
       // message.
       EXPECT_EQ(w.leased(ok(b.lease(1, 10s))), "");
       EXPECT_EQ(w.leased(ok(a.lease(1, 10s))), "");
       EXPECT_EQ(ok(a.drain_one()), std::nullopt);
       EXPECT_TRUE(ok(a.drain_all()).empty());
       EXPECT_TRUE(ok(a.peek_all()).empty());
       EXPECT_EQ(ok(a.pending_count()), 0);
       EXPECT_EQ(stats_of(a), "pending 0 in_flight 0 delayed 0 parked 1 delivered 0 expired 0");
       const auto dead = ok(a.dead_letters());
       ASSERT_EQ(dead.size(), 1u);
       EXPECT_EQ(dead[0].message, (spool::PendingMessage{id, "bob", "poison", kStartSecs}));
       EXPECT_EQ(dead[0].attempts, 2);
       // The test leaves open whether a message counts as parked from the end of its last lease or
       // from when that is noticed, so a time from 20 s to 25 s passes. The states text below is
       // built from the reported time for the same reason.
       EXPECT_GE(dead[0].parked_at, last[0].lease_ends);
       EXPECT_LE(dead[0].parked_at, w.clock.now());
       EXPECT_EQ(w.states(a),
                 "[1 parked a2 until " + std::to_string(w.at(dead[0].parked_at)) + "]");

       // The same id twice and one that does not exist: requeue answers with the ids it moved,
       // each once, and passes over the unknown one without an error.
       const std::int64_t asked[] = {id, id, kUnknownId};
       EXPECT_EQ(ok(a.requeue(asked)), std::vector<std::int64_t>{id});
       EXPECT_TRUE(ok(a.dead_letters()).empty());
       EXPECT_EQ(stats_of(a), "pending 1 in_flight 0 delayed 0 parked 0 delivered 0 expired 0");
       EXPECT_EQ(ok(a.requeue(asked)), std::vector<std::int64_t>{}) << "requeued twice";
       const auto again = ok(b.lease(1, 10s));
       // Attempts start again at 1 but lease numbers go on from the two given before. If they
       // restarted too, a token kept from the first lease would match this new one.
       EXPECT_EQ(w.leased(again), "1/a1/l3");
       EXPECT_EQ(w.outcome(b.ack(tokens_of(again))), "ok");
     }},
    {"a release on the last attempt parks at once", 2,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       const auto id = w.send(a, "", "refused twice");
       EXPECT_EQ(w.outcome(b.release(tokens_of(ok(b.lease(1, 10s))))), "ok");
       w.clock.advance(3s);
       // This is the second attempt of two, so the message is parked and the delay of one second
       // is not applied: parked_at below is 3000, the time of the release, not 4000.
       EXPECT_EQ(w.outcome(b.release(tokens_of(ok(b.lease(1, 10s))), 1s)), "ok");
       const auto dead = ok(a.dead_letters());
       ASSERT_EQ(dead.size(), 1u);
       EXPECT_EQ(dead[0].message.id, id);
       EXPECT_EQ(dead[0].attempts, 2);
       EXPECT_EQ(w.at(dead[0].parked_at), 3000);
       w.clock.advance(1h);
       EXPECT_EQ(w.leased(ok(a.lease(1, 10s))), "") << "a parked message handed out";
     }},
    {"an ack after the lease ran out, before anyone leased it again, succeeds", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       w.send(a, "", "late");
       const auto leased = ok(a.lease(1, 10s));
       w.clock.advance(20s);
       // The lease ended at 10 s and it is now 20 s, but no newer lease was given, so this token
       // is still the latest for the message and is accepted.
       EXPECT_EQ(w.outcome(a.ack(tokens_of(leased))), "ok");
       EXPECT_EQ(w.leased(ok(b.lease(1, 10s))), "");
       EXPECT_EQ(stats_of(b), "pending 0 in_flight 0 delayed 0 parked 0 delivered 1 expired 0");
     }},
    {"an extend after the lease ran out, before anyone leased it again, renews it", 10,
     [](World& w, spool::Spool& a, spool::Spool& b) {
       w.send(a, "", "late heartbeat");
       const auto leased = ok(a.lease(1, 10s));
       w.clock.advance(20s);
       const auto ends = a.extend(tokens_of(leased), 10s);
       ASSERT_TRUE(ends) << ends.error().describe();
       // Counted from the late call: 20 s plus 10 s. The message is held again under its first
       // attempt and the same token, which the ack below then uses.
       EXPECT_EQ(w.at(*ends), 30'000);
       EXPECT_EQ(w.leased(ok(b.lease(1, 10s))), "");
       EXPECT_EQ(w.states(b), "[1 leased a1 until 30000]");
       EXPECT_EQ(w.outcome(a.ack(tokens_of(leased))), "ok");
     }},
};

TEST_P(Leases, EachLifecycleEndsAsItShould) {
  for (const Lifecycle& c : kLifecycles) {
    // Names the case in the failures it causes, since all of them come from the same few lines and
    // lambdas.
    SCOPED_TRACE(c.what);
    World w = world();
    auto a = w.open();
    auto b = w.open({.max_attempts = c.max_attempts});
    c.run(w, a, b);
  }
}

// One message in each state, and two available: 1 leased, 2 parked, 3 delayed, 4 and 5
// available (5 from a sender).
struct Mixed {
  // Must stay the first member: the Spool below is opened from it, and the constructor moves the
  // given World into place before that initializer runs.
  World w;
  spool::Spool s = w.open();
  std::vector<spool::LeaseToken> leased;
  explicit Mixed(World world) : w(std::move(world)) {
    auto parker = w.open({.max_attempts = 1});
    for (const char* body : {"leased", "parked"}) w.send(s, "", body);
    // The lease takes the oldest available message, which is 1. That leaves 2 as the only one the
    // parker can get below.
    leased = tokens_of(ok(s.lease(1, 1h)));
    // With one attempt allowed, a release parks the message at once. A failure is thrown because a
    // constructor cannot use the ASSERT macros, and a test on a wrong starting state would prove
    // nothing.
    if (w.outcome(parker.release(tokens_of(ok(parker.lease(1, 1h))))) != "ok") {
      throw std::runtime_error("parking failed");
    }
    w.send(s, "", "delayed", {.delay = 1h, .headers = {}});
    w.send(s, "", "four");
    w.send(s, "bob", "five");
  }
  // What must stay the same while 4 and 5 are consumed. One hour is 3600000 ms, and the parked
  // time is 0 because the clock has not moved since the World began.
  static constexpr const char* kOthers =
      "[1 leased a1 until 3600000][2 parked a1 until 0][3 delayed a0 until 3600000]";
};

TEST_P(Leases, TakeDrainsPeekAndCountSkipLeasedDelayedAndParked) {
  {
    Mixed m(world());
    EXPECT_EQ(m.w.states(m.s), std::string(Mixed::kOthers) + "[4 available a0][5 available a0]");
    EXPECT_EQ(stats_of(m.s), "pending 2 in_flight 1 delayed 1 parked 1 delivered 0 expired 0");
    EXPECT_EQ(ok(m.s.stats()).oldest_pending_created_at, kStartSecs);
    EXPECT_EQ(ok(m.s.pending_count()), 2);
    EXPECT_EQ(ok(m.s.pending_count(kStartSecs)), 2);
    const auto peeked = ok(m.s.peek_all());
    ASSERT_EQ(peeked.size(), 2u);
    EXPECT_EQ(peeked[0], (spool::PendingMessage{m.w.n.id(4), "", "four", kStartSecs}));
    EXPECT_EQ(peeked[1], (spool::PendingMessage{m.w.n.id(5), "bob", "five", kStartSecs}));
    // A read-only Spool on the same perch must give the same count, messages and states as the
    // writer.
    auto reader = m.w.open({.read_only = true});
    EXPECT_EQ(ok(reader.pending_count()), 2);
    EXPECT_EQ(ok(reader.peek_all()), peeked);
    EXPECT_EQ(m.w.states(reader), m.w.states(m.s));
  }

  struct Consumer {
    const char* what;
    // Hands out all it can get and returns the texts in the order they came. It must be callable
    // again on the same Spool, as the loop below does to see that nothing is left.
    std::function<std::vector<std::string>(spool::Spool&)> hand_out;
  };
  const Consumer consumers[] = {
      {"take",
       [](spool::Spool& s) {
         std::vector<std::string> seen;
         const auto taken =
             ok(s.take(spool::kTakeAll, [&](spool::PendingMessage& m, std::size_t, std::size_t) {
               // Returning true accepts the message; the check after the call expects as many
               // marked as were accepted here.
               seen.push_back(m.body);
               return true;
             }));
         EXPECT_EQ(taken.marked, seen.size());
         return seen;
       }},
      {"drain_one until empty",
       [](spool::Spool& s) {
         std::vector<std::string> seen;
         // The bound turns a drain that never runs empty into a failed comparison instead of a
         // test that hangs.
         for (int i = 0; i < 10; ++i) {
           const auto text = ok(s.drain_one());
           if (!text) break;
           seen.push_back(*text);
         }
         return seen;
       }},
      {"drain_all", [](spool::Spool& s) { return ok(s.drain_all()); }},
      {"lease",
       [](spool::Spool& s) {
         std::vector<std::string> seen;
         for (const auto& m : ok(s.lease(spool::kTakeAll, 1min))) seen.push_back(m.message.body);
         return seen;
       }},
  };
  for (const Consumer& c : consumers) {
    SCOPED_TRACE(c.what);
    Mixed m(world());
    const auto seen = c.hand_out(m.s);
    // The drains return finished text, with a line naming the sender before the body when there is
    // one. Message 5 from bob becomes the reply marker, "bob", a line feed and "five", while 4 has
    // no sender and stays "four". The other two give the bare body.
    const bool texts = std::string(c.what).starts_with("drain");
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "four", texts ? std::string(spool::kReplyMarker) + "bob\nfive" : "five"}));
    // A lease only holds the messages, so 4 and 5 remain with an end one minute on. The other ways
    // deliver them, and they drop out of the states.
    const std::string after =
        c.what == std::string("lease") ? "[4 leased a1 until 60000][5 leased a1 until 60000]" : "";
    EXPECT_EQ(m.w.states(m.s), Mixed::kOthers + after);
    // Nothing more comes out of any of them until a state changes.
    EXPECT_TRUE(c.hand_out(m.s).empty());
  }
}

TEST_P(Leases, StatsCountEachStateAndDeliveredAsTheyChange) {
  Mixed m(world());
  // Acknowledging message 1 takes it from in flight to delivered. The hour that passes next is
  // also the length of its lease, and it must not come back when that ends.
  EXPECT_EQ(m.w.outcome(m.s.ack(m.leased)), "ok");
  EXPECT_EQ(stats_of(m.s), "pending 2 in_flight 0 delayed 1 parked 1 delivered 1 expired 0");
  m.w.clock.advance(1h);  // the delay passes
  EXPECT_EQ(stats_of(m.s), "pending 3 in_flight 0 delayed 0 parked 1 delivered 1 expired 0");
  EXPECT_EQ(m.w.states(m.s),
            "[2 parked a1 until 0][3 available a0][4 available a0][5 available a0]");
  const std::int64_t parked[] = {m.w.n.id(2)};
  EXPECT_EQ(ok(m.s.requeue(parked)), std::vector<std::int64_t>{m.w.n.id(2)});
  EXPECT_EQ(stats_of(m.s), "pending 4 in_flight 0 delayed 0 parked 0 delivered 1 expired 0");
  // Message 2 shows a1 with l2: the parker's lease was its first, and the requeue reset the
  // attempts but not the lease number. Message 3 was only delayed, so this is its first lease.
  EXPECT_EQ(m.w.leased(ok(m.s.lease(2, 1s))), "2/a1/l2 3/a1/l1");
  EXPECT_EQ(stats_of(m.s), "pending 2 in_flight 2 delayed 0 parked 0 delivered 1 expired 0");
}

TEST_P(Leases, ExpiredMessagesLeaveEveryState) {
  World w = world();
  auto s = w.open();
  for (const char* body : {"leased", "delayed", "plain"}) {
    // All three get ten seconds to live, and only the middle one a delay. Its delay is over before
    // the clock reaches 11 s, yet it must count as expired and not as available.
    w.send(s, "", body,
           {.ttl_seconds = 10, .delay = body == std::string("delayed") ? 5s : 0s, .headers = {}});
  }
  EXPECT_EQ(w.leased(ok(s.lease(1, 1h))), "1/a1/l1");
  // Eleven seconds and not ten, because a message is still live in the last second of its time.
  // The lease of one hour does not keep message 1 alive.
  w.clock.advance(11s);
  EXPECT_EQ(w.states(s), "");
  // Expired messages still stored are counted here, though they show in no state and cannot be
  // leased. A purge brings this count down.
  EXPECT_EQ(stats_of(s), "pending 0 in_flight 0 delayed 0 parked 0 delivered 0 expired 3");
  EXPECT_EQ(w.leased(ok(s.lease(5, 1h))), "");
}

TEST_P(Leases, OldestFirstAcrossFreshMessagesAndRunOutLeases) {
  World w = world();
  auto s = w.open();
  for (const char* body : {"m1", "m2", "m3"}) w.send(s, "", body);
  EXPECT_EQ(w.leased(ok(s.lease(1, 10s))), "1/a1/l1");
  EXPECT_EQ(w.leased(ok(s.lease(1, 30s))), "2/a1/l1");
  w.clock.advance(15s);  // 1's lease ran out, 2's did not
  w.send(s, "", "m4");
  // At 15 s message 2 is held until 30 s, so the two oldest free ones are 1, back from a lease
  // that ran out, and 3. A returned message keeps its place by age and does not go behind fresh
  // ones.
  EXPECT_EQ(w.leased(ok(s.lease(2, 10s))), "1/a2/l2 3/a1/l1");
  EXPECT_EQ(w.leased(ok(s.lease(5, 10s))), "4/a1/l1");
  w.clock.advance(20s);  // every lease ran out
  const auto all = ok(s.lease(spool::kTakeAll, 10s));
  // At 35 s the leases of 1, 3 and 4 ended at 25 s and that of 2 at 30 s. The order follows the
  // ids, not which lease ended first, and 1 is on its third attempt while the others are on their
  // second.
  EXPECT_EQ(w.leased(all), "1/a3/l3 2/a2/l2 3/a2/l2 4/a2/l2");
  std::vector<std::string> bodies;
  for (const auto& m : all) bodies.push_back(m.message.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // Asking for no messages is a valid call with an empty result, not an error.
  EXPECT_EQ(w.leased(ok(s.lease(0, 10s))), "");
}

TEST_P(Leases, ATokenGivenTwiceCountsOnceAndRequeueLeavesWhatIsNotParked) {
  World w = world();
  auto s = w.open();
  for (const char* body : {"one", "two", "three"}) w.send(s, "", body);
  const auto leased = ok(s.lease(2, 1min));
  ASSERT_EQ(w.leased(leased), "1/a1/l1 2/a1/l1");
  const auto t1 = leased[0].token;
  const auto t2 = leased[1].token;
  // An empty list of tokens succeeds and changes nothing, so a caller with nothing to settle needs
  // no special case.
  EXPECT_EQ(w.outcome(s.ack(std::vector<spool::LeaseToken>{})), "ok");
  EXPECT_EQ(w.outcome(s.release(std::vector<spool::LeaseToken>{})), "ok");
  // Two leased, one available and one unknown. None is parked, so requeue returns an empty list
  // and, unlike a call with a bad token, does not fail.
  const std::int64_t not_parked[] = {w.n.id(1), w.n.id(2), w.n.id(3), kUnknownId};
  EXPECT_EQ(ok(s.requeue(not_parked)), std::vector<std::int64_t>{});
  EXPECT_EQ(w.states(s), "[1 leased a1 until 60000][2 leased a1 until 60000][3 available a0]");

  // A repeated token must not be refused as already used by its first appearance in the same call.
  // The two minutes count from now, still the origin, which gives 120000.
  const auto ends = s.extend(std::vector<spool::LeaseToken>{t1, t2, t1}, 2min);
  ASSERT_TRUE(ends) << ends.error().describe();
  EXPECT_EQ(w.at(*ends), 120'000);
  EXPECT_EQ(w.states(s), "[1 leased a1 until 120000][2 leased a1 until 120000][3 available a0]");
  EXPECT_EQ(w.outcome(s.release(std::vector<spool::LeaseToken>{t2, t2}, 1s)), "ok");
  EXPECT_EQ(w.outcome(s.ack(std::vector<spool::LeaseToken>{t1, t1})), "ok");
  // Message 1 was acknowledged and is gone. Message 2 was released once with a delay of one
  // second, and naming it twice neither refused the call nor added a second delay.
  EXPECT_EQ(w.states(s), "[2 delayed a1 until 1000][3 available a0]");
  EXPECT_EQ(stats_of(s), "pending 1 in_flight 0 delayed 1 parked 0 delivered 1 expired 0");
}

// A message that expires while leased, delayed or parked is purged like any other: its token
// is refused from then on.
TEST_P(Leases, AnExpiredLeasedMessageIsGoneAndItsTokenRefused) {
  World w = world();
  auto s = w.open();
  w.send(s, "", "short-lived", {.ttl_seconds = 10, .delay = {}, .headers = {{"k", "v"}}});
  const auto leased = ok(s.lease(1, 1h));
  ASSERT_EQ(leased.size(), 1u);
  w.clock.advance(11s);
  // The purge removes the message itself, lease and all. That is why the expired count below is 0,
  // where the test that does not purge still counts its expired messages.
  EXPECT_EQ(w.outcome(s.purge_expired()), "ok");
  EXPECT_EQ(w.outcome(s.ack(tokens_of(leased))), "refused 1.1");
  EXPECT_EQ(w.outcome(s.extend(tokens_of(leased), 1s)), "refused 1.1");
  EXPECT_EQ(stats_of(s), "pending 0 in_flight 0 delayed 0 parked 0 delivered 0 expired 0");
}

TEST_P(Leases, TheLongestDurationsNeverRunOut) {
  World w = world();
  auto s = w.open();
  // Added to a positive time, this would overflow a 64-bit count of milliseconds. A wrapped sum
  // would put the end in the past and free the message at once, so the checks below ask for ends
  // far in the future.
  constexpr auto kForever = std::chrono::milliseconds::max();
  for (const char* body : {"leased", "released", "delayed"}) w.send(s, "", body);
  const auto leased = ok(s.lease(2, kForever));
  ASSERT_EQ(leased.size(), 2u);
  EXPECT_GT(leased[0].lease_ends, w.clock.now() + std::chrono::years(1000));
  EXPECT_EQ(w.outcome(s.release(std::vector{leased[1].token}, kForever)), "ok");
  const auto ends = s.extend(std::vector{leased[0].token}, kForever);
  ASSERT_TRUE(ends) << ends.error().describe();
  EXPECT_GE(*ends, leased[0].lease_ends);
  w.send(s, "", "sent late", {.delay = kForever, .headers = {}});
  w.clock.advance(std::chrono::hours(24 * 365 * 100));
  // After about a hundred years only message 3 can be had, the one sent without a delay. Message 1
  // is still leased, 2 still waits after its release and 4 after its send.
  EXPECT_EQ(w.leased(ok(s.lease(spool::kTakeAll, 1s))), "3/a1/l1");
  // In flight are 1 and the just leased 3; delayed are 2 and 4.
  EXPECT_EQ(stats_of(s), "pending 0 in_flight 2 delayed 2 parked 0 delivered 0 expired 0");
  EXPECT_EQ(ok(s.wait_pending(0ms)), false);
}

// max_attempts of 0 or less: never parked, however often its leases run out.
TEST_P(Leases, NoMaximumOfAttemptsNeverParks) {
  for (const std::int64_t max_attempts : {0, -1}) {
    SCOPED_TRACE(max_attempts);
    World w = world();
    auto s = w.open({.max_attempts = max_attempts});
    w.send(s, "", "retried");
    std::string last;
    // Each round leases the message and lets that lease run out exactly, so round 25 hands it out
    // as attempt 25 under lease 25.
    for (int i = 0; i < 25; ++i) {
      last = w.leased(ok(s.lease(1, 1s)));
      w.clock.advance(1s);
    }
    EXPECT_EQ(last, "1/a25/l25");
    EXPECT_TRUE(ok(s.dead_letters()).empty());
    // The release is the other way a message can be parked, so it is tried as well, on attempt 26,
    // and must leave the message available.
    EXPECT_EQ(w.outcome(s.release(tokens_of(ok(s.lease(1, 1s))))), "ok");
    EXPECT_EQ(w.states(s), "[1 available a26]");
  }
}

// Ids in order, each after the last; on a file one after the other, on a server with gaps
// allowed (its sequence is shared by every perch).
void expect_ids_follow(bool on_server, std::int64_t last, const std::vector<std::int64_t>& ids) {
  // Each id is compared with the one before it. After 7, the ids 8 and 10 pass on a server but
  // fail on a file, which must give 8 and 9.
  for (const auto id : ids) {
    if (on_server) {
      EXPECT_GT(id, last);
    } else {
      EXPECT_EQ(id, last + 1);
    }
    last = id;
  }
}

TEST_P(Leases, SendManyGivesIdsInOrderAndIsAllOrNone) {
  World w = world();
  auto s = w.open();
  const auto before = w.send(s, "", "before");
  const std::vector<spool::OutgoingMessage> batch = {
      {"alice", "one", {}},
      {"", "two", {.headers = {{"correlation-id", "c2"}}}},
      {"bob", "three", {.delay = 5s, .headers = {}}},
      {"", "four", {.ttl_seconds = 60, .headers = {}}},
  };
  // Recording the whole batch makes its messages ordinals 2 to 5, in the order they stand in the
  // list.
  const auto ids = w.n.sent(s.send_many(batch));
  ASSERT_EQ(ids.size(), 4u);
  expect_ids_follow(on_server(), before, ids);
  EXPECT_EQ(w.states(s),
            "[1 available a0][2 available a0][3 available a0 correlation-id=c2]"
            "[4 delayed a0 until 5000][5 available a0]");
  const auto peeked = ok(s.peek_all());
  ASSERT_EQ(peeked.size(), 4u);
  EXPECT_EQ(peeked[1], (spool::PendingMessage{w.n.id(2), "alice", "one", kStartSecs}));
  {
    // The last one's time to live is its own: live at its last second, gone the one after.
    auto reader = w.open({.read_only = true});
    // The second given here decides expiry but not delays: the clock has not moved, so message 4
    // is still held back and the four are 1, 2, 3 and 5. One second later 5 has expired.
    EXPECT_EQ(ok(reader.pending_count(kStartSecs + 60)), 4);
    EXPECT_EQ(ok(reader.pending_count(kStartSecs + 61)), 3);
  }

  // An empty batch succeeds and returns no ids.
  EXPECT_TRUE(ok(s.send_many({})).empty());

  struct Refusal {
    const char* what;
    spool::OutgoingMessage bad;
    std::string error;
  };
  // The expected text tells where the fault lies: the position in the batch, then in the headers.
  // For a repeated header it is the second appearance that is named, and a bad sender names the
  // message as a whole.
  const Refusal refusals[] = {
      {"a header key holding '='",
       {"", "x", {.headers = {{"a=b", "v"}}}},
       "invalid messages[1].headers[0].key"},
      {"a repeated header",
       {"", "x", {.headers = {{"k", "1"}, {"k", "2"}}}},
       "invalid messages[1].headers[1].key"},
      {"a sender holding a line feed", {"a\nb", "x", {}}, "invalid messages[1]"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const Snapshot before_refusal = snapshot(w, s);
    // The bad message stands between two good ones, so a batch stored piece by piece would leave
    // the first behind and change the snapshot.
    const std::vector<spool::OutgoingMessage> mixed = {
        {"", "fine", {}}, r.bad, {"", "fine too", {}}};
    const auto sent = s.send_many(mixed);
    ASSERT_FALSE(sent);
    EXPECT_EQ(perch_test::shown_error(sent.error()), r.error);
    EXPECT_EQ(snapshot(w, s), before_refusal);
  }
  // Nothing refused took an id (on a server nothing was sent for them).
  expect_ids_follow(on_server(), ids.back(), {w.send(s, "", "after")});
}

TEST_P(Leases, ADelayedSendIsHandedOutOnlyOnceDue) {
  World w = world();
  auto s = w.open();
  const auto id = w.send(s, "alice", "wake me", {.delay = 5s, .headers = {}});
  EXPECT_EQ(w.states(s), "[1 delayed a0 until 5000]");
  EXPECT_EQ(stats_of(s), "pending 0 in_flight 0 delayed 1 parked 0 delivered 0 expired 0");
  // A delayed message is not pending, so there is no oldest pending time even though a message is
  // stored.
  EXPECT_EQ(ok(s.stats()).oldest_pending_created_at, std::nullopt);
  EXPECT_EQ(ok(s.drain_one()), std::nullopt);
  w.clock.set(w.origin + 5s - 1ms);
  EXPECT_EQ(w.leased(ok(s.lease(1, 1s))), "");
  EXPECT_EQ(ok(s.stats()).delivered, 0);
  w.clock.set(w.origin + 5s);
  const auto leased = ok(s.lease(1, 1s));
  EXPECT_EQ(w.leased(leased), "1/a1/l1") << "a delay is not an attempt";
  ASSERT_EQ(leased.size(), 1u);
  // The message keeps the time it was sent, not the time it fell due five seconds later.
  EXPECT_EQ(leased[0].message, (spool::PendingMessage{id, "alice", "wake me", kStartSecs}));
}

// A delay of zero is none.
TEST_P(Leases, ADelayOfZeroIsNone) {
  World w = world();
  auto s = w.open();
  w.send(s, "", "now", {.delay = 0ms, .headers = {}});
  const std::vector<spool::OutgoingMessage> batch = {{"", "batch", {.delay = 0ms, .headers = {}}}};
  (void)w.n.sent(s.send_many(batch));
  EXPECT_EQ(w.states(s), "[1 available a0][2 available a0]");
  EXPECT_EQ(ok(s.drain_all()), (std::vector<std::string>{"now", "batch"}));
}

TEST_P(Leases, HeadersRoundTripSortedByKeyThroughEveryRead) {
  World w = world();
  // One attempt is enough to park, so a single release below brings the message to the dead
  // letters, one more place its headers are read from.
  auto s = w.open({.max_attempts = 1});
  // Both are exactly at their limit and must be accepted; the bad-input test tries one byte more.
  const std::string long_key(spool::kMaxHeaderKeyBytes, 'k');
  const std::string long_value(spool::kMaxHeaderValueBytes, 'v');
  // Sent out of order on purpose. The value of "z" shows that values may hold '=', tabs and line
  // feeds, which are refused in keys.
  const std::vector<spool::Header> sent = {
      {std::string(spool::kReplyToHeader), "agent-b"},
      {std::string(spool::kCorrelationIdHeader), "req-42"},
      {"b", ""},
      {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "\xe2\x9c\x93 \xc3\xa9t\xc3\xa9"},
      {long_key, long_value},
      {"z", "a=b; c\td\n"},
  };
  std::vector<spool::Header> sorted = sent;
  // std::string compares bytes as unsigned values, so the key outside ASCII comes after "z". The
  // Spool must sort by the same rule.
  std::sort(sorted.begin(), sorted.end(),
            [](const spool::Header& x, const spool::Header& y) { return x.key < y.key; });
  const auto id = w.send(s, "alice", "with headers", {.headers = sent});

  const auto states = ok(s.peek_states());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].headers, sorted);
  const auto leased = ok(s.lease(1, 10s));
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_EQ(leased[0].message.id, id);
  EXPECT_EQ(leased[0].headers, sorted);
  EXPECT_EQ(ok(s.peek_states())[0].headers, sorted);
  EXPECT_EQ(w.outcome(s.release(tokens_of(leased))), "ok");  // the only attempt: parked
  const auto dead = ok(s.dead_letters());
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].headers, sorted);
  const std::int64_t ids[] = {id};
  (void)ok(s.requeue(ids));
  EXPECT_EQ(ok(s.lease(1, 10s))[0].headers, sorted);

  // As many as a message may hold, each message with its own.
  std::vector<spool::Header> most;
  for (std::size_t i = 0; i < spool::kMaxHeaders; ++i) {
    // Adding 1000 keeps the numbers at the same width, so the list is already in key order and can
    // be compared as it is. Without it "h10" would sort before "h2".
    most.push_back({"h" + std::to_string(1000 + i), std::to_string(i)});
  }
  const std::vector<spool::OutgoingMessage> batch = {
      {"", "most", {.headers = most}}, {"", "none", {}}, {"", "one", {.headers = {{"k", "v"}}}}};
  (void)w.n.sent(s.send_many(batch));
  const auto rest = ok(s.lease(spool::kTakeAll, 10s));
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].headers, most);
  EXPECT_TRUE(rest[1].headers.empty());
  EXPECT_EQ(rest[2].headers, (std::vector<spool::Header>{{"k", "v"}}));
}

// Bad input, each on the same spool: one message leased (1), one acknowledged (2), one never
// leased (3), one delayed (4). Each is refused with what names the fault, and nothing changes.
TEST_P(Leases, BadInputIsRefusedAndChangesNothing) {
  World w = world();
  auto s = w.open();
  for (const char* body : {"leased", "acked", "never leased"}) w.send(s, "", body);
  w.send(s, "", "delayed", {.delay = 1h, .headers = {}});
  // Leases go to the oldest first, so this token is for message 1 and the next one for message 2.
  // The cases below rely on that.
  const auto t1 = ok(s.lease(1, 1h))[0].token;
  const auto t2 = ok(s.lease(1, 1h))[0].token;
  ASSERT_EQ(w.outcome(s.ack(one(t2))), "ok");
  ASSERT_EQ(t1, w.n.token(1, 1));

  const spool::LeaseToken unknown{kUnknownId, 1};
  // This id was never recorded, so it has no ordinal and error texts show it as it is.
  const std::string refused_unknown = "refused " + to_string(unknown);
  const spool::LeaseToken never = w.n.token(3, 1);
  const spool::LeaseToken not_yet = w.n.token(1, 2);  // the next lease of 1, not given
  const std::string header_key_fault = "invalid headers[0].key";
  const std::string header_value_fault = "invalid headers[0].value";
  // Sends a message whose only possible fault is in its headers and returns the outcome as text.
  const auto with = [&](std::vector<spool::Header> headers) {
    return w.outcome(s.send("", "x", {.headers = std::move(headers)}));
  };

  struct Case {
    const char* what;
    // Kept as a function so that the call runs inside the loop, after the first snapshot, and not
    // while the table is being built.
    std::function<std::string()> call;
    std::string expected;
  };
  std::vector<spool::Header> too_many;
  // Runs one past the limit. The keys all differ, so the count is the only fault.
  for (std::size_t i = 0; i <= spool::kMaxHeaders; ++i)
    too_many.push_back({"h" + std::to_string(i), ""});
  const Case cases[] = {
      {"lease for zero", [&] { return w.outcome(s.lease(1, 0ms)); }, "invalid lease_for"},
      {"lease for less", [&] { return w.outcome(s.lease(1, -1s)); }, "invalid lease_for"},
      {"release with a negative delay", [&] { return w.outcome(s.release(one(t1), -1ms)); },
       "invalid delay"},
      {"extend by zero", [&] { return w.outcome(s.extend(one(t1), 0ms)); }, "invalid lease_for"},
      {"extend by less", [&] { return w.outcome(s.extend(one(t1), -5s)); }, "invalid lease_for"},
      {"ack of an unknown message", [&] { return w.outcome(s.ack(one(unknown))); },
       refused_unknown},
      {"release of an unknown message", [&] { return w.outcome(s.release(one(unknown))); },
       refused_unknown},
      {"extend of an unknown message", [&] { return w.outcome(s.extend(one(unknown), 1s)); },
       refused_unknown},
      {"ack of a message never leased", [&] { return w.outcome(s.ack(one(never))); },
       "refused 3.1"},
      {"release of a message never leased", [&] { return w.outcome(s.release(one(never))); },
       "refused 3.1"},
      {"extend of a message never leased", [&] { return w.outcome(s.extend(one(never), 1s)); },
       "refused 3.1"},
      {"ack of a delayed message", [&] { return w.outcome(s.ack(one(w.n.token(4, 1)))); },
       "refused 4.1"},
      {"ack of a lease not given yet", [&] { return w.outcome(s.ack(one(not_yet))); },
       "refused 1.2"},
      {"ack of an acknowledged lease", [&] { return w.outcome(s.ack(one(t2))); }, "refused 2.1"},
      {"release of an acknowledged lease", [&] { return w.outcome(s.release(one(t2))); },
       "refused 2.1"},
      {"extend of an acknowledged lease", [&] { return w.outcome(s.extend(one(t2), 1s)); },
       "refused 2.1"},
      {"ack of a good and an unknown token: all or none",
       [&] {
         // The good token must not be acknowledged on the way to the bad one; if it were, message
         // 1 would vanish from the snapshot.
         return w.outcome(s.ack(std::vector<spool::LeaseToken>{t1, unknown}));
       },
       refused_unknown},
      {"release of a good and an acknowledged token",
       [&] {
         return w.outcome(s.release(std::vector<spool::LeaseToken>{t1, t2}));
       },
       "refused 2.1"},
      {"extend of a good token and one never leased",
       [&] {
         // The bad token comes first here and second in the cases above, so the order within the
         // list must not matter.
         return w.outcome(s.extend(std::vector<spool::LeaseToken>{never, t1}, 1s));
       },
       "refused 3.1"},
      {"ack naming every refused token",
       [&] {
         // Each refused token is named, in the order given, and the good one is left out of the
         // list.
         return w.outcome(s.ack(std::vector<spool::LeaseToken>{unknown, t1, t2, never}));
       },
       refused_unknown + " 2.1 3.1"},
      {"an empty header key",
       [&] {
         return with({{"", "v"}});
       },
       header_key_fault},
      {"a header key too long",
       [&] {
         return with({{std::string(spool::kMaxHeaderKeyBytes + 1, 'k'), "v"}});
       },
       header_key_fault},
      {"a header value too long",
       [&] {
         return with({{"k", std::string(spool::kMaxHeaderValueBytes + 1, 'v')}});
       },
       header_value_fault},
      {"a header key not UTF-8",
       [&] {
         // The byte 0xff cannot occur anywhere in UTF-8.
         return with({{"k\xff", "v"}});
       },
       header_key_fault},
      {"a header key cut short in a character",
       [&] {
         // The byte 0xc3 opens a sequence of two, but the key ends before the second.
         return with({{"k\xc3", "v"}});
       },
       header_key_fault},
      {"a header value not UTF-8",
       [&] {
         return with({{"k", "v\xfe"}});
       },
       header_value_fault},
      {"a header value in an overlong form",
       [&] {
         // Two bytes for a character that fits in one; UTF-8 allows only the shortest form.
         return with({{"k", "\xc0\xaf"}});
       },
       header_value_fault},
      {"a header value holding a surrogate",
       [&] {
         return with({{"k", "\xed\xa0\x80"}});
       },
       header_value_fault},
      {"a header value holding NUL",
       [&] {
         // The length is given because a plain literal would be read up to the NUL only, leaving
         // the valid value "a".
         return with({{"k", std::string("a\0b", 3)}});
       },
       header_value_fault},
      {"a header key holding '='",
       [&] {
         // The '=' is a fault in keys only, and states() writes headers as key=value.
         return with({{"a=b", "v"}});
       },
       header_key_fault},
      {"a header key holding a line feed",
       [&] {
         return with({{"a\nb", "v"}});
       },
       header_key_fault},
      {"a header key holding a tab",
       [&] {
         return with({{"a\tb", "v"}});
       },
       header_key_fault},
      {"a header key holding DEL",
       [&] {
         return with({{"a\x7f", "v"}});
       },
       header_key_fault},
      {"a header key holding NUL",
       [&] {
         return with({{std::string("a\0", 2), "v"}});
       },
       header_key_fault},
      {"a repeated header key",
       [&] {
         // The fault is put on the repeat at index 2, not on the first "k" at index 0.
         return with({{"k", "1"}, {"j", "2"}, {"k", "3"}});
       },
       "invalid headers[2].key"},
      {"a fault in a later header",
       [&] {
         return with({{"a", "1"}, {"b", "2"}, {"=", "3"}});
       },
       "invalid headers[2].key"},
      {"too many headers", [&] { return with(too_many); }, "invalid headers"},
      {"a send delayed by less than zero",
       [&] { return w.outcome(s.send("", "x", {.delay = -1ms, .headers = {}})); }, "invalid delay"},
      {"a batch with a message delayed by less than zero",
       [&] {
         const std::vector<spool::OutgoingMessage> batch = {
             {"", "x", {}}, {"", "y", {.delay = -5s, .headers = {}}}};
         return w.outcome(s.send_many(batch));
       },
       "invalid messages[1].delay"},
      {"a batch with a bad header",
       [&] {
         const std::vector<spool::OutgoingMessage> batch = {
             {"", "x", {}}, {"", "y", {}}, {"", "z", {.headers = {{"k", "\xff"}}}}};
         return w.outcome(s.send_many(batch));
       },
       "invalid messages[2].headers[0].value"},
  };
  // Taken once after the setup and compared after each case, so a case that changed something is
  // caught right after it ran. The acknowledged message 2 is already missing from it.
  const Snapshot before = snapshot(w, s);
  ASSERT_EQ(before.states,
            "[1 leased a1 until 3600000][3 available a0][4 delayed a0 until 3600000]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(snapshot(w, s), before);
  }
  // The lease all this was tried against is still the caller's.
  EXPECT_EQ(w.outcome(s.ack(one(t1))), "ok");
}

TEST_P(Leases, AReadOnlySpoolRefusesEveryWriteAndStillReads) {
  World w = world();
  auto writer = w.open({.max_attempts = 1});
  for (const char* body : {"leased", "parked"})
    w.send(writer, "", body, {.headers = {{"k", body}}});
  // Message 1 stays leased, and the next line then gets message 2 and parks it, as one attempt is
  // allowed. Both states are set up before the read-only Spool is opened.
  const auto token = ok(writer.lease(1, 1h))[0].token;
  ASSERT_EQ(w.outcome(writer.release(tokens_of(ok(writer.lease(1, 1h))))), "ok");
  auto reader = w.open({.read_only = true});
  const Snapshot before = snapshot(w, writer);
  const std::int64_t ids[] = {w.n.id(2)};
  const std::vector<spool::OutgoingMessage> batch = {{"", "x", {}}};
  // The calls run while this table is built, between the two snapshots. Their arguments would be
  // accepted by a writer: the token is current and the requeued message is parked, so the refusal
  // comes from the Spool being read-only.
  const std::pair<std::string, std::string> writes[] = {
      {"send", w.outcome(reader.send("", "x", {.delay = 1s, .headers = {}}))},
      {"send_many", w.outcome(reader.send_many(batch))},
      {"lease", w.outcome(reader.lease(1, 1s))},
      {"ack", w.outcome(reader.ack(one(token)))},
      {"release", w.outcome(reader.release(one(token)))},
      {"extend", w.outcome(reader.extend(one(token), 1s))},
      {"requeue", w.outcome(reader.requeue(ids))},
  };
  for (const auto& [name, result] : writes) EXPECT_EQ(result, "read-only " + name);
  EXPECT_EQ(snapshot(w, writer), before);
  // Reading still gives states, lease ends and headers in full, the same as for a writer.
  EXPECT_EQ(w.states(reader), "[1 leased a1 until 3600000 k=leased][2 parked a1 until 0 k=parked]");
  EXPECT_EQ(stats_of(reader), stats_of(writer));
  const auto dead = ok(reader.dead_letters());
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].headers, (std::vector<spool::Header>{{"k", "parked"}}));
}

// TEST_P only describes the tests; this line makes them run, once for each home, and it must be in
// the same namespace as the fixture.
PERCH_ON_BOTH_HOMES(Leases);

}  // namespace
}  // namespace perch_conformance
