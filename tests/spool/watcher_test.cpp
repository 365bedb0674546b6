// SPDX-License-Identifier: Apache-2.0
// The Watcher: one wait on many perches. Sends in this process and another, perches removed from
// the set, spools removed or replaced under it, leases running out and delays falling due (on a
// clock the test moves and on the real one), add_all's perches coming and going, add's refusals,
// level-triggered readiness, more perches than kept connections, the descriptor agreeing with
// ready(), the wake of a wait, and the system's watch limit lowered in a user namespace of a
// child's own. Every wait is bounded; a state not reached within the bound fails with what was
// last seen. Changes made in other processes are this executable started again in a role.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/clock.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/watcher.hpp>
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::ok;
using perch_test::TempDir;
using Steady = std::chrono::steady_clock;

// Long enough never to be reached when the Watcher works; a missed wake shows as what was seen.
constexpr auto kBound = 20s;
// Real time a lease or delay lasts where the Watcher's own timer must end the wait.
constexpr auto kShort = 150ms;

std::string perch_name(int i) { return "p" + std::to_string(i); }

// The ready list as "p1 p3[replaced: was removed]": each perch by name, in the order given, a
// failed one with its error.
std::string shown(const std::vector<spool::ReadyPerch>& ready) {
  std::string out;
  for (const auto& r : ready) {
    if (!out.empty()) out += " ";
    out += r.perch;
    if (!r.error) continue;
    if (const auto* replaced = r.error->get_if<spool::SpoolReplaced>()) {
      out += "[replaced: " + replaced->reason + "]";
    } else {
      out += "[error: " + r.error->describe() + "]";
    }
  }
  return out;
}

std::string shown(const std::expected<std::vector<spool::ReadyPerch>, spool::SpoolError>& r) {
  return r ? shown(*r) : "watcher failed: " + r.error().describe();
}

// Used by the watch-limit test alone, which Windows skips.
[[maybe_unused]] std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// "p0 p1 ... p(n-1)" for the indexes given.
std::string names_of(const std::vector<int>& indexes) {
  std::string out;
  for (const int i : indexes) out += (out.empty() ? "" : " ") + perch_name(i);
  return out;
}

// Whether the Watcher's descriptor (handle) is readable (signalled) now, without blocking.
bool signalled(const spool::Watcher& w) {
#if defined(_WIN32)
  return ::WaitForSingleObject(static_cast<HANDLE>(w.native_handle()), 0) == WAIT_OBJECT_0;
#else
  pollfd fd{w.native_handle(), POLLIN, 0};
  int polled = 0;
  while ((polled = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
  }
  if (polled < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  return polled > 0 && (fd.revents & POLLIN) != 0;
#endif
}

// Waits until the ready list reads one of `wants`, within kBound, and returns what it last read.
// While nothing is ready it blocks in wait(); while something else is, a look is under way and
// it asks again.
std::string settle_any(spool::Watcher& w, const std::vector<std::string>& wants) {
  const auto deadline = Steady::now() + kBound;
  for (;;) {
    std::string seen = shown(w.ready());
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (std::ranges::find(wants, seen) != wants.end() || left <= 0ms) return seen;
    if (seen.empty()) {
      (void)w.wait(left);
    } else {
      std::this_thread::yield();
    }
  }
}

std::string settle(spool::Watcher& w, const std::string& want) { return settle_any(w, {want}); }

// In a settled state: the descriptor is readable exactly when wait(0) reports something.
void expect_handle_agrees(spool::Watcher& w, const std::string& state) {
  const bool before = signalled(w);
  const auto now = w.wait(0ms);
  const bool after = signalled(w);
  ASSERT_TRUE(now) << shown(now);
  ASSERT_EQ(before, after) << "the state moved while it was checked: " << state;
  EXPECT_EQ(before, !now->empty())
      << "descriptor " << (before ? "readable" : "not readable") << " while wait(0) gives \""
      << shown(now) << "\" (" << state << ")";
}

// Adds perches p0 .. p(n-1) under `root` (each spool made by the add).
void add_perches(spool::Watcher& w, const fs::path& root, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.add(perch_name(i), root)) << perch_name(i);
}

void send_to(const fs::path& root, const std::string& perch, const std::string& body = "hello") {
  (void)ok(ok(spool::Spool::open(perch, root)).send("", body));
}

// Takes everything pending at `perch`; how many.
std::size_t drain(const fs::path& root, const std::string& perch) {
  return ok(ok(spool::Spool::open(perch, root)).drain_all()).size();
}

// A Spool opened for one step and closed after it.
spool::Spool opened(const fs::path& root, const std::string& perch,
                    const spool::SpoolOptions& options = {}) {
  return ok(spool::Spool::open(perch, root, options));
}

// --- Roles: changes made by another process.

// "send:ROOT|P1,P2,..." sends one message to each perch.
const perch_test::Role send_role("send", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  std::istringstream perches(f[1]);
  for (std::string perch; std::getline(perches, perch, ',');) {
    auto s = spool::Spool::open(perch, perch_test::utf8_path(f[0]));
    if (!s || !s->send("child", "from another process")) return 3;
  }
  return 0;
});

// "change:ROOT|PERCH|WHAT": the perch's spool removed or replaced, as another program would.
const perch_test::Role change_role("change", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 3) return 2;
  const fs::path root = perch_test::utf8_path(f[0]);
  const fs::path dir = root / f[1];
  const std::string& what = f[2];
  std::error_code ec;
  if (what == "remove file") {
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"})
      fs::remove(dir / name, ec);
  } else if (what == "remove directory") {
    fs::remove_all(dir, ec);
  } else if (what == "rename over") {
    // A spool made elsewhere and closed, so its file holds all of it, then put at the path.
    const fs::path other = root / ".elsewhere";
    if (auto made = spool::Spool::open(f[1], other); !made || !made->send("", "the other's")) {
      return 3;
    }
    fs::rename(other / f[1] / "spool.db", dir / "spool.db", ec);
  } else if (what == "new spool") {
    // Made aside while the old one still exists, so that its file cannot take the removed
    // file's inode number and pass for it; then the old directory goes and the new one comes.
    const fs::path aside = root / ".aside";
    {
      auto made = spool::Spool::open(f[1], aside);
      if (!made || !made->send("", "the new spool's")) return 3;
    }
    fs::remove_all(dir, ec);
    if (!ec) fs::rename(aside / f[1], dir, ec);
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  } else {
    return 4;
  }
  return ec ? 5 : 0;
});

void run_role(std::string_view role, const std::string& argument) {
  auto child = perch_test::start_role(role, argument);
  const auto ended = child.finish();
  ASSERT_EQ(ended.exit_code, 0) << role << " " << argument << ": " << ended.summary();
}

// --- Opening and adding.

TEST(Watcher, RefusesOptionsItCannotHonour) {
  struct Case {
    const char* what;
    spool::WatcherOptions options;
    const char* argument;  // named in the refusal
  };
  const Case cases[] = {
      {"read_only", {.spool = {.read_only = true}}, "read_only"},
      {"poll_for_changes", {.spool = {.poll_for_changes = true}}, "poll_for_changes"},
      {"open_spools 0", {.open_spools = 0}, "open_spools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened = spool::Watcher::open(c.options);
    ASSERT_FALSE(opened) << "opened";
    const auto* invalid = opened.error().get_if<spool::InvalidArgument>();
    ASSERT_NE(invalid, nullptr) << opened.error().describe();
    EXPECT_NE(invalid->argument.find(c.argument), std::string::npos) << invalid->argument;
  }
  auto fine = spool::Watcher::open({.open_spools = 1});
  ASSERT_TRUE(fine) << fine.error().describe();
  EXPECT_EQ(fine->size(), 0u);
  EXPECT_EQ(shown(fine->wait(0ms)), "");
}

// add() refuses what Spool::open refuses, with the same error, and adds (and makes) nothing.
TEST(Watcher, AddRefusesWhatSpoolOpenRefuses) {
  const TempDir tmp;
  struct Case {
    const char* what;
    std::string perch;
    fs::path root;
    bool create_missing;
  };
  const Case cases[] = {
      {"a path separator in the name", "a/b", tmp.path(), true},
      {"a relative directory for a name", "..", tmp.path(), true},
      {"an empty name", "", tmp.path(), true},
      {"NUL in the root", "p", fs::path(std::string("root\0x", 6)), true},
      {"a missing spool, create_missing false", "absent", tmp.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const spool::WatcherOptions options{.spool = {.create_missing = c.create_missing}};
    auto w = ok(spool::Watcher::open(options));
    const auto added = w.add(c.perch, c.root);
    const auto opened = spool::Spool::open(c.perch, c.root, options.spool);
    ASSERT_FALSE(opened);
    ASSERT_FALSE(added) << "added; Spool::open says " << opened.error().describe();
    EXPECT_EQ(added.error().describe(), opened.error().describe());
    EXPECT_EQ(added.error().detail().index(), opened.error().detail().index());
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(shown(w.wait(0ms)), "");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "absent")) << "a refused add made the perch";
}

// --- The table: sends, removals, failures under the Watcher, and what it reports.

TEST(Watcher, ASendWakesItWithThatPerchAlone) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 10);
  EXPECT_EQ(w.size(), 10u);
  expect_handle_agrees(w, "ten empty perches");
  EXPECT_EQ(shown(w.wait(30ms)), "") << "nothing was sent";

  send_to(root.path(), "p7");
  const auto woken = w.wait(kBound);
  ASSERT_TRUE(woken) << shown(woken);
  EXPECT_EQ(shown(woken), "p7");
  ASSERT_EQ(woken->size(), 1u);
  EXPECT_EQ((*woken)[0].root, root.path()) << "the root as given to add()";
  EXPECT_FALSE((*woken)[0].error);
  expect_handle_agrees(w, "p7 has a message");
  // Level-triggered: still there, for any number of waits, until a take empties it.
  EXPECT_EQ(shown(w.wait(0ms)), "p7");
  EXPECT_EQ(shown(w.wait(kBound)), "p7");

  EXPECT_EQ(drain(root.path(), "p7"), 1u);
  EXPECT_EQ(settle(w, ""), "") << "a take emptied p7";
  expect_handle_agrees(w, "p7 taken");
}

TEST(Watcher, SendsBeforeTheCallAreAllReported) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 8);
  for (const int i : {6, 1, 4}) send_to(root.path(), perch_name(i));
  const auto first = w.wait(kBound);
  ASSERT_TRUE(first) << shown(first);
  EXPECT_FALSE(first->empty()) << "not woken by three sends";
  // In the order they were added, whatever the order of the sends.
  EXPECT_EQ(settle(w, "p1 p4 p6"), "p1 p4 p6");
  expect_handle_agrees(w, "three perches ready");
}

// The perch of an open Spool, and a perch added before its spool had anything: a message sent
// before the add is reported as well as one sent after.
TEST(Watcher, AddsTheSpoolsPerchAndSeesWhatWasSentBefore) {
  const TempDir root;
  auto mine = ok(spool::Spool::open("mine", root.path()));
  (void)ok(mine.send("", "before the add"));
  auto w = ok(spool::Watcher::open());
  ASSERT_TRUE(w.add(mine));
  ASSERT_TRUE(w.add("later", root.path()));
  EXPECT_EQ(settle(w, "mine"), "mine");
  const auto ready = ok(w.ready());
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].root, root.path());
  EXPECT_EQ(ready[0].perch, "mine");

  // The Watcher's connection is its own: the Spool goes on, and another's take is heard.
  (void)ok(mine.send("", "after the add"));
  EXPECT_EQ(drain(root.path(), "mine"), 2u);
  EXPECT_EQ(settle(w, ""), "");
  send_to(root.path(), "later");
  EXPECT_EQ(settle(w, "later"), "later");
  // Added again: watched once, looked at again.
  ASSERT_TRUE(w.add("later", root.path()));
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(settle(w, "later"), "later");
}

TEST(Watcher, APerchRemovedNoLongerWakesIt) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 3);
  EXPECT_FALSE(w.remove("never-added", root.path()));
  EXPECT_FALSE(w.remove("p1", root.path() / "elsewhere"));
  EXPECT_TRUE(w.remove("p1", root.path()));
  EXPECT_FALSE(w.remove("p1", root.path())) << "removed twice";
  EXPECT_EQ(w.size(), 2u);

  // p1's send comes before p2's: by the time p2 is reported, p1's change was heard, and left out.
  send_to(root.path(), "p1");
  send_to(root.path(), "p2");
  EXPECT_EQ(settle(w, "p2"), "p2");
  EXPECT_EQ(drain(root.path(), "p2"), 1u);
  EXPECT_EQ(settle(w, ""), "");
  EXPECT_EQ(shown(w.wait(50ms)), "") << "p1 is no longer watched";
  expect_handle_agrees(w, "p1 removed with a message");

  // A ready perch removed leaves the list at once.
  send_to(root.path(), "p0");
  EXPECT_EQ(settle(w, "p0"), "p0");
  EXPECT_TRUE(w.remove("p0", root.path()));
  EXPECT_EQ(shown(w.wait(0ms)), "") << "a removed perch is not reported";
  expect_handle_agrees(w, "p0 removed while ready");
}

TEST(Watcher, SendsFromAnotherProcessWakeIt) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 6);
  auto child = perch_test::start_role("send", perch_test::utf8(root.path()) + "|p5,p2");
  const auto woken = w.wait(kBound);
  const auto ended = child.finish();
  ASSERT_EQ(ended.exit_code, 0) << ended.summary();
  ASSERT_TRUE(woken) << shown(woken);
  EXPECT_FALSE(woken->empty()) << "not woken by another process's sends";
  EXPECT_EQ(settle(w, "p2 p5"), "p2 p5");
  expect_handle_agrees(w, "two perches sent to by another process");
}

// A spool removed or replaced under the Watcher is that perch's error; the others go on.
TEST(Watcher, ASpoolRemovedOrReplacedIsThatPerchsError) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoRemovalUnderAWatchOnWindows;
  constexpr const char* kRemoved = "was removed";
  constexpr const char* kReplaced = "was replaced by another file";
  struct Case {
    const char* change;
    std::vector<std::string> reasons;  // p1's, as it may be reported after the change
    // The new file may be given the old one's inode number once the Watcher has closed its
    // connection to it, and then passes for it (a file is known by its device and inode): p1 is
    // then reported as the new spool, with its message.
    bool may_pass_for_the_old = false;
  };
  const Case cases[] = {
      {"remove file", {kRemoved}},
      {"remove directory", {kRemoved}},
      {"rename over", {kReplaced}},
      // The directory goes before the new one comes: seen gone, or seen replaced, and the one
      // seen gone may be looked at again once the new one is there.
      {"new spool", {kReplaced, kRemoved}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // The ready list with p1 failed for one of the case's reasons.
    const auto with_p1 = [&c](const std::string& before, const std::string& after) {
      std::vector<std::string> lists;
      for (const auto& reason : c.reasons) {
        lists.push_back(before + "p1[replaced: " + reason + "]" + after);
      }
      if (c.may_pass_for_the_old) lists.push_back(before + "p1" + after);
      return lists;
    };
    const auto one_of = [](const std::vector<std::string>& lists, const std::string& seen) {
      return std::ranges::find(lists, seen) != lists.end();
    };
    const TempDir root;
    auto w = ok(spool::Watcher::open());
    add_perches(w, root.path(), 3);
    send_to(root.path(), "p1");
    ASSERT_EQ(settle(w, "p1"), "p1");
    if (c.may_pass_for_the_old) {
      // Emptied first, so that p1 reported as the new spool is told from p1 before the change.
      EXPECT_EQ(drain(root.path(), "p1"), 1u);
      ASSERT_EQ(settle(w, ""), "");
    }
    run_role("change", perch_test::utf8(root.path()) + "|p1|" + c.change);
    const std::string reported = settle_any(w, with_p1("", ""));
    ASSERT_TRUE(one_of(with_p1("", ""), reported)) << reported;
    expect_handle_agrees(w, "p1 failed");

    // The others go on, and p1 stays reported with its error.
    send_to(root.path(), "p2");
    std::string seen = settle_any(w, with_p1("", " p2"));
    EXPECT_TRUE(one_of(with_p1("", " p2"), seen)) << seen;
    EXPECT_EQ(drain(root.path(), "p2"), 1u);
    send_to(root.path(), "p0");
    seen = settle_any(w, with_p1("p0 ", ""));
    EXPECT_TRUE(one_of(with_p1("p0 ", ""), seen)) << seen;
    EXPECT_EQ(drain(root.path(), "p0"), 1u);
    seen = settle_any(w, with_p1("", ""));
    EXPECT_TRUE(one_of(with_p1("", ""), seen)) << seen;

    EXPECT_TRUE(w.remove("p1", root.path()));
    EXPECT_EQ(shown(w.wait(0ms)), "");
    expect_handle_agrees(w, "p1 removed");
  }
}

// A failed perch added again is the spool at its path now (made, when there is none), its error
// forgotten; one case to a Watcher.
void expect_added_again_is_sound(const char* change) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 2);
  run_role("change", perch_test::utf8(root.path()) + "|p1|" + change);
  const std::string failed =
      settle_any(w, {"p1[replaced: was removed]", "p1[replaced: was replaced by another file]"});
  ASSERT_NE(failed.find("[replaced: "), std::string::npos) << failed;

  const bool spool_there = fs::exists(root.path() / "p1" / "spool.db");
  ASSERT_TRUE(w.add("p1", root.path()));
  EXPECT_EQ(w.size(), 2u);
  EXPECT_TRUE(fs::exists(root.path() / "p1" / "spool.db")) << "the add made no spool";
  // What the spool at the path holds now, as any reader opens it. A file renamed over one that
  // a connection had open (the Watcher's, or any Spool's) meets the log that connection left at
  // the path, and the engine reads that log as the new file's: its message is lost whoever
  // watches, which is why a spool file is never replaced in place. The Watcher then reports
  // what is there.
  const std::int64_t there = ok(opened(root.path(), "p1").pending_count());
  if (std::string_view(change) != "rename over") {
    EXPECT_EQ(there, spool_there ? 1 : 0) << "the spool put at the path lost its message";
  }
  const std::string again = there > 0 ? "p1" : "";  // a spool the add made is empty
  const std::string seen = settle(w, again);
  ASSERT_EQ(seen, again) << "the error not forgotten (the spool there had "
                         << (spool_there ? "a message" : "nothing") << ")";
  if (!again.empty()) {
    EXPECT_EQ(drain(root.path(), "p1"), 1u);
  }
  ASSERT_EQ(settle(w, ""), "");
  send_to(root.path(), "p1");
  ASSERT_EQ(settle(w, "p1"), "p1") << "p1 not watched after its add";
  send_to(root.path(), "p0");
  EXPECT_EQ(settle(w, "p0 p1"), "p0 p1");
}

TEST(Watcher, AFailedPerchAddedAgainIsTheSpoolAtItsPath) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoRemovalUnderAWatchOnWindows;
  for (const char* change : {"remove file", "remove directory", "rename over", "new spool"}) {
    SCOPED_TRACE(change);
    expect_added_again_is_sound(change);
  }
}

// A take or a lease made on a Spool kept open, not closed after it, empties the perch as well:
// its commit is heard in the log's write, before the commit can be read, and nothing else
// follows it (the log's index is shared memory, whose writes raise no file event).
TEST(Watcher, ATakeOnASpoolKeptOpenEmptiesThePerch) {
  struct Case {
    const char* what;
    void (*step)(spool::Spool&);
  };
  const Case cases[] = {
      {"drain_all", [](spool::Spool& s) { EXPECT_EQ(ok(s.drain_all()).size(), 1u); }},
      {"take",
       [](spool::Spool& s) {
         EXPECT_EQ(ok(s.take(10, [](const spool::PendingMessage&, std::size_t,
                                    std::size_t) { return true; }))
                       .marked,
                   1u);
       }},
      {"lease", [](spool::Spool& s) { EXPECT_EQ(ok(s.lease(10, 1h)).size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir root;
    auto w = ok(spool::Watcher::open());
    add_perches(w, root.path(), 2);
    auto kept = opened(root.path(), "p1");
    (void)ok(kept.send("", "one"));
    ASSERT_EQ(settle(w, "p1"), "p1");
    c.step(kept);
    EXPECT_EQ(settle(w, ""), "") << "still reported after the " << c.what << " emptied it";
  }
}

// Every send and take is heard, not only most: the same send and take, again and again, on a
// Spool kept open and on one opened for the take alone. A look that reads the spool before a
// commit can be read, with no event after it, misses the send or leaves the perch reported.
TEST(Watcher, EverySendAndTakeIsHeard) {
  constexpr int kRounds = 100;
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 2);
  auto kept = opened(root.path(), "p1");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    (void)ok(kept.send("", "one"));
    ASSERT_EQ(settle(w, "p1"), "p1") << "the send not heard";
    if (round % 2 == 0) {
      ASSERT_EQ(ok(kept.drain_all()).size(), 1u);
    } else {
      ASSERT_EQ(drain(root.path(), "p1"), 1u);
    }
    ASSERT_EQ(settle(w, ""), "") << "still reported after the take emptied it";
  }
}

// --- Leases and delays.

// On a clock the test moves: a lease or a delay that has not run out by that clock never wakes
// the Watcher, however long it waits in real time, and does once the clock passes it.
TEST(Watcher, ALeaseRunningOutAndADelayFallingDueWakeItByItsClock) {
  struct Case {
    const char* what;
    bool lease;
  };
  for (const Case c : {Case{"a lease", true}, Case{"a delay", false}}) {
    SCOPED_TRACE(c.what);
    const TempDir root;
    const perch_test::TestClock clock;
    const spool::SpoolOptions options{.clock = clock.wall()};
    auto w = ok(spool::Watcher::open({.spool = options}));
    add_perches(w, root.path(), 2);
    if (c.lease) {
      (void)ok(opened(root.path(), "p1", options).send("", "work"));
      ASSERT_EQ(settle(w, "p1"), "p1");
      ASSERT_EQ(ok(opened(root.path(), "p1", options).lease(1, kShort)).size(), 1u);
    } else {
      (void)ok(
          opened(root.path(), "p1", options).send("", "later", {.delay = kShort, .headers = {}}));
    }
    EXPECT_EQ(settle(w, ""), "") << "leased or delayed: nothing to hand out";
    expect_handle_agrees(w, "nothing due by the clock");
    // Past the real time of the lease or delay, its timer has fired, and by its clock nothing
    // is due yet.
    EXPECT_EQ(shown(w.wait(3 * kShort)), "") << "woken before the clock passed it";
    clock.advance(kShort);
    EXPECT_EQ(shown(w.wait(kBound)), "p1");
    expect_handle_agrees(w, "due by the clock");
    EXPECT_EQ(ok(opened(root.path(), "p1", options).lease(1, 1h)).size(), 1u);
    EXPECT_EQ(settle(w, ""), "");
  }
}

// On the real clock, no event comes when a lease runs out or a delay passes: the Watcher's own
// timer ends the wait, never before the moment. The lease or delay is made before the perch is
// added, so that nothing the Watcher could report comes before it.
TEST(Watcher, ALeaseRunningOutAndADelayFallingDueWakeItOnItsOwnTimer) {
  for (const bool lease : {true, false}) {
    SCOPED_TRACE(lease ? "a lease" : "a delay");
    const TempDir root;
    spool::UnixMillis due{};
    {
      auto s = opened(root.path(), "p2");
      if (lease) {
        (void)ok(s.send("", "work"));
        const auto leased = ok(s.lease(1, kShort));
        ASSERT_EQ(leased.size(), 1u);
        due = leased[0].lease_ends;
      } else {
        (void)ok(s.send("", "later", {.delay = kShort, .headers = {}}));
        const auto states = ok(s.peek_states());
        ASSERT_EQ(states.size(), 1u);
        ASSERT_TRUE(states[0].until);
        due = *states[0].until;
      }
    }
    auto w = ok(spool::Watcher::open());
    add_perches(w, root.path(), 3);
    EXPECT_EQ(shown(w.wait(kBound)), "p2") << "not woken once due";
    EXPECT_GE(spool::now_millis(), due) << "woken before it was due";
    expect_handle_agrees(w, "due on the real clock");
    EXPECT_EQ(ok(opened(root.path(), "p2").lease(1, 1h)).size(), 1u);
    EXPECT_EQ(settle(w, ""), "");
  }
}

// --- add_all: every perch under a root.

TEST(Watcher, AddAllSeesPerchesThereAndMadeLater) {
  const TempDir root;
  send_to(root.path(), "a");
  fs::create_directories(root.path() / "empty");  // a perch without a spool yet
  std::ofstream(root.path() / "a-file") << "not a perch";
  auto w = ok(spool::Watcher::open());
  ASSERT_TRUE(w.add_all(root.path()));
  EXPECT_EQ(settle(w, "a"), "a");

  // A directory made later is a perch once its spool file appears; the Watcher makes none.
  fs::create_directories(root.path() / "b");
  send_to(root.path(), "a", "fence");
  EXPECT_EQ(settle(w, "a"), "a");
  EXPECT_FALSE(fs::exists(root.path() / "b" / "spool.db")) << "the Watcher made a spool";
  EXPECT_FALSE(fs::exists(root.path() / "empty" / "spool.db")) << "the Watcher made a spool";
  send_to(root.path(), "b");
  EXPECT_EQ(settle(w, "a b"), "a b");
  send_to(root.path(), "empty");
  send_to(root.path(), "c");  // directory and spool made at once, by another Spool::open
  EXPECT_EQ(drain(root.path(), "a"), 2u);
  EXPECT_EQ(drain(root.path(), "b"), 1u);
  // Either order: "empty" may count as added when its spool appeared.
  const std::string seen = settle_any(w, {"empty c", "c empty"});
  EXPECT_TRUE(seen == "empty c" || seen == "c empty") << seen;
  expect_handle_agrees(w, "perches found later");
  EXPECT_EQ(drain(root.path(), "empty"), 1u);
  EXPECT_EQ(drain(root.path(), "c"), 1u);
  EXPECT_EQ(settle(w, ""), "");

  // Another process makes one too.
  run_role("send", perch_test::utf8(root.path()) + "|d");
  EXPECT_EQ(settle(w, "d"), "d");
  EXPECT_EQ(w.size(), 5u) << "a b c d empty";
}

// Perches a and b under `root`, each with a message, watched through add_all: reported in the
// order of their names, whatever order the directory lists them in.
spool::Watcher watch_a_and_b(const fs::path& root) {
  send_to(root, "b");
  send_to(root, "a");
  auto w = ok(spool::Watcher::open());
  EXPECT_TRUE(w.add_all(root));
  EXPECT_EQ(shown(w.ready()), "a b") << "add_all returns once its first looks are done";
  return w;
}

TEST(Watcher, AddAllDropsAPerchWhoseDirectoryIsRemoved) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoRemovalUnderAWatchOnWindows;
  const TempDir root;
  auto w = watch_a_and_b(root.path());
  ASSERT_EQ(w.size(), 2u);

  run_role("change", perch_test::utf8(root.path()) + "|a|remove directory");
  EXPECT_EQ(settle(w, "b"), "b") << "a dropped, not reported as failed";
  const auto deadline = Steady::now() + kBound;
  while (w.size() != 1u && Steady::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(w.size(), 1u);
  expect_handle_agrees(w, "a dropped");

  // Made again, it is watched again.
  EXPECT_EQ(drain(root.path(), "b"), 1u);
  EXPECT_EQ(settle(w, ""), "");
  send_to(root.path(), "a");
  EXPECT_EQ(settle(w, "a"), "a");
  EXPECT_EQ(w.size(), 2u);
}

TEST(Watcher, RemoveUnderAnAddAllRoot) {
  const TempDir root;
  auto w = watch_a_and_b(root.path());
  EXPECT_TRUE(w.remove("b", root.path()));
  EXPECT_EQ(shown(w.wait(0ms)), "a");
  EXPECT_EQ(drain(root.path(), "a"), 1u);
  EXPECT_EQ(settle(w, ""), "");
  // b stays out while its directory stays: a send there does not bring it back.
  send_to(root.path(), "b");
  send_to(root.path(), "a");
  EXPECT_EQ(settle(w, "a"), "a");
  EXPECT_EQ(w.size(), 1u);

  send_to(root.path(), "c");
  EXPECT_EQ(settle(w, "a c"), "a c");
  EXPECT_EQ(w.remove_all(root.path()), 2u) << "a and c";
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(shown(w.wait(0ms)), "");
  expect_handle_agrees(w, "the root removed");
  // No longer watched for new perches either.
  send_to(root.path(), "e");
  EXPECT_EQ(shown(w.wait(50ms)), "");
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(w.remove_all(root.path()), 0u);
}

// --- Level-triggered, and more perches than kept connections.

TEST(Watcher, APerchStaysReadyUntilATakeEmptiesIt) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 2);
  (void)ok(opened(root.path(), "p0").send("", "one"));
  (void)ok(opened(root.path(), "p0").send("", "two"));
  ASSERT_EQ(settle(w, "p0"), "p0");
  ASSERT_TRUE(ok(opened(root.path(), "p0").drain_one()));
  // p0's take is heard before p1's send: with one message left, p0 stays.
  send_to(root.path(), "p1");
  EXPECT_EQ(settle(w, "p0 p1"), "p0 p1");
  EXPECT_EQ(shown(w.wait(0ms)), "p0 p1");
  ASSERT_TRUE(ok(opened(root.path(), "p0").drain_one()));
  EXPECT_EQ(settle(w, "p1"), "p1") << "p0 emptied";
  EXPECT_EQ(drain(root.path(), "p1"), 1u);
  EXPECT_EQ(settle(w, ""), "");
  expect_handle_agrees(w, "both emptied");
  // A lease empties it as well; its release brings it back.
  (void)ok(opened(root.path(), "p0").send("", "three"));
  ASSERT_EQ(settle(w, "p0"), "p0");
  const auto leased = ok(opened(root.path(), "p0").lease(1, 1h));
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_EQ(settle(w, ""), "");
  const spool::LeaseToken tokens[] = {leased[0].token};
  ASSERT_TRUE(opened(root.path(), "p0").release(tokens));
  EXPECT_EQ(settle(w, "p0"), "p0");
}

TEST(Watcher, MorePerchesThanOpenSpoolsAreAllReported) {
  constexpr int kPerches = 200;
  const TempDir root;
  auto w = ok(spool::Watcher::open({.open_spools = 8}));
  add_perches(w, root.path(), kPerches);
  ASSERT_EQ(w.size(), static_cast<std::size_t>(kPerches));
  EXPECT_EQ(settle(w, ""), "");

  std::vector<int> every_third;
  for (int i = 0; i < kPerches; i += 3) {
    send_to(root.path(), perch_name(i));
    every_third.push_back(i);
  }
  EXPECT_EQ(settle(w, names_of(every_third)), names_of(every_third));
  expect_handle_agrees(w, "every third perch ready");

  // Taken from every other one of those; sent to some that had nothing.
  std::vector<int> left;
  for (std::size_t k = 0; k < every_third.size(); ++k) {
    if (k % 2 == 0) {
      EXPECT_EQ(drain(root.path(), perch_name(every_third[k])), 1u);
    }
  }
  for (int i = 0; i < kPerches; ++i) {
    const bool was_sent = i % 3 == 0;
    const bool taken = was_sent && (i / 3) % 2 == 0;
    const bool sent_now = i % 10 == 1;
    if (sent_now) send_to(root.path(), perch_name(i));
    if ((was_sent && !taken) || sent_now) left.push_back(i);
  }
  EXPECT_EQ(settle(w, names_of(left)), names_of(left));
  for (const int i : left) (void)drain(root.path(), perch_name(i));
  EXPECT_EQ(settle(w, ""), "");
  expect_handle_agrees(w, "all taken");
}

// --- The wait's wake and timeout.

TEST(Watcher, TheWakeEndsAWaitWithNothing) {
  const TempDir root;
  auto w = ok(spool::Watcher::open());
  add_perches(w, root.path(), 2);
#if defined(_WIN32)
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ::SetEvent(event);
  const auto start = Steady::now();
  EXPECT_EQ(shown(w.wait(kBound, static_cast<void*>(event))), "");
  EXPECT_LT(Steady::now() - start, kBound) << "ran to its timeout";
  ::CloseHandle(event);
  const auto refused = w.wait(0ms, 0);
  ASSERT_FALSE(refused) << "a descriptor was taken on Windows";
  const auto* failure = refused.error().get_if<spool::FileSystemFailure>();
  ASSERT_NE(failure, nullptr) << refused.error().describe();
  EXPECT_EQ(failure->error, std::make_error_code(std::errc::not_supported));
#else
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Readable: the wait ends with nothing, and the byte is still there.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto start = Steady::now();
  EXPECT_EQ(shown(w.wait(kBound, fds[0])), "");
  EXPECT_LT(Steady::now() - start, kBound) << "ran to its timeout";
  pollfd still{fds[0], POLLIN, 0};
  EXPECT_EQ(::poll(&still, 1, 0), 1) << "the wait read from the wake";
  char byte = 0;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  // Not readable: the wait goes on to what it waits for.
  send_to(root.path(), "p1");
  EXPECT_EQ(shown(w.wait(kBound, fds[0])), "p1");
  EXPECT_EQ(drain(root.path(), "p1"), 1u);
  EXPECT_EQ(settle(w, ""), "");
  // Hung up: its writer closed.
  ::close(fds[1]);
  start = Steady::now();
  EXPECT_EQ(shown(w.wait(kBound, fds[0])), "");
  EXPECT_LT(Steady::now() - start, kBound) << "ran to its timeout";
  ::close(fds[0]);
  // Closed: not a descriptor at all.
  const auto closed = w.wait(kBound, fds[0]);
  ASSERT_FALSE(closed) << "a closed descriptor taken: " << shown(closed);
  const auto* failure = closed.error().get_if<spool::FileSystemFailure>();
  ASSERT_NE(failure, nullptr) << closed.error().describe();
  EXPECT_EQ(failure->error, std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_EQ(shown(w.wait(0ms, -1)), "") << "a negative one is none";
#endif
  // Zero or less only looks.
  for (const auto timeout : {0ms, -5ms}) {
    const auto before = Steady::now();
    EXPECT_EQ(shown(w.wait(timeout)), "");
    EXPECT_LT(Steady::now() - before, kBound);
  }
}

// --- Past the system's watch limit.

#if defined(__linux__)
constexpr int kLoweredLimit = 8;
constexpr int kMostPerches = 32;

// The setting's value, read from /proc/sys ("user.max_inotify_watches"); -1 when unreadable.
std::int64_t setting_value(std::string name) {
  std::replace(name.begin(), name.end(), '.', '/');
  std::ifstream in("/proc/sys/" + name);
  std::int64_t value = -1;
  in >> value;
  return in ? value : -1;
}

// "watch_limit:ROOT", run inside a user namespace of its own: lowers the namespace's inotify
// watch limit, adds perches past it and writes what it saw, a "key=value" a line.
const perch_test::Role watch_limit_role("watch_limit", [](const std::string& argument) {
  const fs::path root = perch_test::utf8_path(argument);
  std::string out = "started=yes\n";
  const auto say = [&out](const std::string& key, const std::string& value) {
    out += key + "=" + value + "\n";
  };
  const auto done = [&out](int code) {
    perch_test::write_raw(1, out);
    return code;
  };
  {
    std::ofstream limit("/proc/sys/user/max_inotify_watches");
    limit << kLoweredLimit << std::flush;
    if (!limit) {
      say("skip",
          std::string("cannot write /proc/sys/user/max_inotify_watches: ") + std::strerror(errno));
      return done(0);
    }
  }
  say("lowered", std::to_string(setting_value("user.max_inotify_watches")));
  auto w = spool::Watcher::open();
  if (!w) return done(3);
  int added = 0;
  std::optional<spool::SpoolError> refused;
  for (; added < kMostPerches; ++added) {
    const auto result = w->add(perch_name(added), root);
    if (!result) {
      refused = result.error();
      break;
    }
  }
  say("added", std::to_string(added));
  say("size", std::to_string(w->size()));
  if (!refused) return done(0);
  say("error", refused->describe());
  if (const auto* limit = refused->get_if<spool::WatchLimitReached>()) {
    say("limit", limit->limit);
    say("value", std::to_string(limit->value));
    say("setting", std::to_string(setting_value(limit->limit)));
    say("dir", perch_test::utf8(limit->dir.filename()));
  }
  // The perch that failed is not watched: a send there wakes nothing, while those added before
  // still work.
  send_to(root, perch_name(added));
  send_to(root, "p0");
  say("after_sends", settle(*w, "p0"));
  say("ready", shown(w->ready()));

  // A Spool's wait that cannot get a watch asks the change counter, and says why.
  auto lone = spool::Spool::open("lone", root);
  if (!lone) return done(4);
  say("lone_first", shown(lone->wait_pending(50ms)));
  const auto reason = lone->polling_reason();
  say("reason", reason ? reason->describe() : "none");
  if (reason) {
    if (const auto* limit = reason->get_if<spool::WatchLimitReached>()) {
      say("reason_limit", limit->limit);
      say("reason_value", std::to_string(limit->value));
    }
  }
  std::thread sender([&root] { send_to(root, "lone"); });
  say("lone_wait", shown(lone->wait_pending(kBound)));
  sender.join();
  return done(0);
});

std::map<std::string, std::string> fields_of(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}
#endif

TEST(Watcher, PastTheWatchLimitAddFailsNamingIt) {
#if !defined(__linux__)
  GTEST_SKIP() << "the watch limit tested is inotify's per-user one, which Windows does not have";
#else
  const TempDir root;
  auto child = perch_test::Child::start(
      {.args = {"-U", "-r", perch_test::utf8(perch_test::self_executable())},
       .env = {perch_test::role_entry("watch_limit", perch_test::utf8(root.path()))},
       .program = "/usr/bin/unshare"});
  const auto ended = child.finish();
  auto f = fields_of(ended.out);
  if (f["started"] != "yes") {
    ASSERT_NE(ended.exit_code, 0) << "the role did not run: " << ended.summary();
    GTEST_SKIP() << "no user namespace of our own: " << ended.err;
  }
  if (f.contains("skip")) GTEST_SKIP() << f["skip"];
  ASSERT_EQ(ended.exit_code, 0) << ended.summary();
  const std::string all = "\nthe child saw:\n" + ended.out + ended.err;
  ASSERT_EQ(f["lowered"], std::to_string(kLoweredLimit)) << all;

  const int added = std::stoi(f["added"]);
  ASSERT_LT(added, kMostPerches) << "no limit reached" << all;
  EXPECT_GT(added, 0) << all;
  EXPECT_LE(added, kLoweredLimit) << all;
  EXPECT_EQ(f["size"], std::to_string(added)) << "the perch that failed was added" << all;
  ASSERT_TRUE(f.contains("limit")) << "not WatchLimitReached" << all;
  EXPECT_TRUE(f["limit"] == "user.max_inotify_watches" ||
              f["limit"] == "fs.inotify.max_user_watches")
      << all;
  EXPECT_EQ(f["value"], f["setting"]) << "the limit's value as it stands" << all;
  EXPECT_EQ(f["dir"], perch_name(added)) << all;
  EXPECT_NE(f["error"].find(f["limit"]), std::string::npos) << "the text names the limit" << all;

  EXPECT_EQ(f["after_sends"], "p0") << all;
  EXPECT_EQ(f["ready"], "p0") << all;

  EXPECT_EQ(f["lone_first"], "nothing") << all;
  EXPECT_EQ(f["reason_limit"], f["limit"]) << all;
  EXPECT_EQ(f["reason_value"], f["value"]) << all;
  EXPECT_EQ(f["lone_wait"], "pending") << "a send is still seen" << all;
#endif
}

}  // namespace
