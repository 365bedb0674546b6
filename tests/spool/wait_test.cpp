// SPDX-License-Identifier: Apache-2.0
// Waiting for a message: woken by commits from other threads and processes, a commit held
// between its log and its index, a message already there, the timeout and the wake descriptor (on
// Windows the wake handle), the log truncated, deleted and recreated, and the change counter forced
// on in place of the file watch. Every wait is bounded by its timeout. The writers in other
// processes are this executable started again in a role, on both systems.
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/spool_handle.hpp>
#include "common/change_watch.hpp"
#include "common/file_events.hpp"
#include "support/expected.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/self_child.hpp"
#include "support/shim_vfs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_signals.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::EndedLater;
using perch_test::GoSignal;
using perch_test::kStillWaiting;
using perch_test::RawDb;
using perch_test::TempDir;
using perch_test::wait_ended_later;
using perch_test::Wake;

// Long enough never to be reached when the wake works; a missed wake shows as a false.
constexpr auto kBound = 20s;

struct Mode {
  const char* name;
  bool poll_for_changes;
};
constexpr Mode kModes[] = {{"file watch", false}, {"change counter", true}};

spool::Spool open_or_throw(const fs::path& root, const Mode& mode) {
  return perch_test::ok(spool::Spool::open("p", root, {.poll_for_changes = mode.poll_for_changes}));
}

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// A wait that `wake` should end at once: what it gave, marked when it ran to its timeout instead.
std::string woken_wait(spool::Spool& reader, spool::Wake wake) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = reader.wait_pending(kBound, wake);
  const bool timed_out = std::chrono::steady_clock::now() - start >= kBound;
  return (timed_out ? "not woken: " : "") + shown(result);
}

void send_or_throw(spool::Spool& writer, const std::string& body) {
  (void)perch_test::ok(writer.send("w", body));
}

// A writer, in a thread or a process: opens the spool, waits for the go when one is named,
// sends `body` and closes; with `checkpoint` it then truncates the log.
void write_when_told(const fs::path& root, const Mode& mode, const std::string& go,
                     const std::string& body, bool checkpoint) {
  {
    auto writer = open_or_throw(root, mode);
    if (!go.empty() && !GoSignal::await(go, kBound)) throw std::runtime_error("not told to send");
    send_or_throw(writer, body);
  }
  if (checkpoint) {
    // Waits out the reader's look, which may be running as the reader wakes.
    RawDb raw(root / "p" / "spool.db");
    raw.exec("PRAGMA busy_timeout = 10000");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
}

// The writer in a process of its own: this executable started again as
// "writer:ROOT|POLL|GO|BODY|CHECKPOINT", POLL and CHECKPOINT 0 or 1, GO empty for none.
const perch_test::Role writer_role("writer", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 5) return 2;
  try {
    write_when_told(perch_test::utf8_path(f[0]), Mode{"", f[1] == "1"}, f[2], f[3], f[4] == "1");
  } catch (const std::exception& e) {
    perch_test::write_raw(2, std::string("writer failed: ") + e.what() + "\n");
    return 1;
  }
  return 0;
});

perch_test::Child start_writer(const fs::path& root, const Mode& mode, const std::string& go,
                               const std::string& body, bool checkpoint = false) {
  const std::string argument = perch_test::utf8(root) + "|" + (mode.poll_for_changes ? "1" : "0") +
                               "|" + go + "|" + body + "|" + (checkpoint ? "1" : "0");
  return perch_test::start_role("writer", argument);
}

// Rows a take leaves out (a body of another storage class, text that is not UTF-8, a creation
// time that is not a number) are not pending to a wait: a reader whose spool holds only those
// waits out its timeout, instead of being sent back at once, for ever, to a take that hands out
// nothing. A readable message sent after them is found as ever.
TEST(WaitPending, RowsATakeCannotHandOutDoNotCount) {
  const auto take_all = [](spool::Spool& reader) {
    std::vector<std::string> bodies;
    (void)perch_test::ok(
        reader.take(spool::kTakeAll, [&](const spool::PendingMessage& m, auto, auto) {
          bodies.push_back(m.body);
          return true;
        }));
    return bodies;
  };
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto reader = open_or_throw(root.path(), mode);
    for (const char* body : {"blob", "bad text", "bad time"}) send_or_throw(reader, body);
    {
      RawDb raw(root / "p" / "spool.db");
      raw.exec("UPDATE messages SET body = x'ff00' WHERE body = 'blob'");
      raw.exec("UPDATE messages SET body = CAST(x'c328' AS TEXT) WHERE body = 'bad text'");
      raw.exec("UPDATE messages SET created_at = 'soon' WHERE body = 'bad time'");
    }
    EXPECT_TRUE(take_all(reader).empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(reader.wait_pending(60ms)), "nothing");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    {
      auto other = open_or_throw(root.path(), mode);
      send_or_throw(other, "readable");
    }
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    EXPECT_EQ(take_all(reader), std::vector<std::string>{"readable"});
    EXPECT_EQ(reader.pending_count().value_or(-1), 3) << "the unreadable rows stay pending";
  }
}

// The log goes through its whole life while the reader waits: the writer's process ends (the
// last other connection closes), a checkpoint truncates the log to nothing, a new writer fills it
// again; the reader is woken each time a message is committed.
TEST(WaitPending, LogCheckpointedTruncatedAndRewrittenWhileWaiting) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto reader = open_or_throw(root.path(), mode);
    const fs::path log = root / "p" / "spool.db-wal";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const GoSignal go(root.path());
      auto child =
          start_writer(root.path(), mode, go.name(), "round " + std::to_string(round), true);
      go.signal();
      EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
      const auto ended = child.finish();
      ASSERT_EQ(ended.exit_code, 0) << ended.summary();
      std::error_code ec;
      EXPECT_EQ(fs::file_size(log, ec), 0u) << "the checkpoint left the log truncated";
      auto taken = reader.drain_one();
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->value_or("none"), "__REPLY_TO__:w\nround " + std::to_string(round));
    }
  }
}

// The directory watch itself, on plain files: every way a commit or checkpoint changes the
// spool's file, its log or its journal wakes it, the log deleted and created again included;
// the shared-memory index and other names do not.
TEST(ChangeWatch, SeesWhatACommitChangesAndNothingElse) {
  const TempDir dir;
  const auto write = [&](const std::string& name, bool append) {
    std::ofstream(dir / name, append ? std::ios::app : std::ios::trunc) << "data";
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool wakes;
  };
  // The names that must not wake it come first: on Windows the system hands notices over on a
  // thread of its own, so one of an earlier case may still arrive after arm(), a wake-up
  // without a change that the watch allows but these cases would read as a fault.
  const std::vector<Case> cases = {
      {"index written", [&] { write("spool.db-shm", false); }, false},
      {"another file", [&] { write("notes", false); }, false},
      {"a longer name", [&] { write("spool.db-walx", false); }, false},
      {"log created", [&] { write("spool.db-wal", false); }, true},
      {"log appended to", [&] { write("spool.db-wal", true); }, true},
      {"log truncated", [&] { fs::resize_file(dir / "spool.db-wal", 0); }, true},
      {"log deleted", [&] { fs::remove(dir / "spool.db-wal"); }, true},
      {"log created again", [&] { write("spool.db-wal", false); }, true},
      {"file written", [&] { write("spool.db", true); }, true},
      {"journal created", [&] { write("spool.db-journal", false); }, true},
      {"journal deleted", [&] { fs::remove(dir / "spool.db-journal"); }, true},
      {"log renamed into place",
       [&] {
         write("staged", false);
         fs::rename(dir / "staged", dir / "spool.db-wal");
       },
       true},
  };
  auto watch = spool::ChangeWatch::open(dir.path(), "spool.db");
  ASSERT_TRUE(watch) << watch.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(watch->arm());
    c.change();
    const auto outcome = watch->wait(c.wakes ? kBound : 50ms, spool::kNoWake);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, c.wakes ? spool::WaitOutcome::changed : spool::WaitOutcome::timed_out);
  }
  // What was told before arm() is forgotten. The events are told on a thread of their own, so
  // the write is waited for first (on Windows a notice may also come in parts: not checked).
  if (perch_test::kWindows) return;
  ASSERT_TRUE(watch->arm());
  write("spool.db-wal", true);
  ASSERT_EQ(watch->wait(kBound, spool::kNoWake), spool::WaitOutcome::changed);
  ASSERT_TRUE(watch->arm());
  EXPECT_EQ(watch->wait(50ms, spool::kNoWake), spool::WaitOutcome::timed_out);
}

// More changes than the system keeps for the watch: the dropped ones may have held one of ours,
// so the wait wakes although every name it could still read is another's. On Windows the
// system keeps as much as the watch's buffer holds (16 KiB of records), on Linux the queue's
// limit of events (each file here raises two: created, written). The process's events thread
// reads them as they come: another subscriber's callback holds it until every file is made, so
// that the system's store overflows.
TEST(ChangeWatch, ChangesDroppedForWantOfRoomWake) {
  std::size_t files = 200;
  std::size_t name_length = 120;
  if (!perch_test::kWindows) {
    std::size_t queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued == 0 || queued > 200'000) {
      GTEST_SKIP() << "the inotify queue's limit is " << queued << ", too large to fill here";
    }
    // Beyond the queue, what the events thread's first read takes in (64 KiB of records).
    files = queued / 2 + 2048;
    name_length = 16;
  }
  const TempDir dir;
  auto watch = spool::ChangeWatch::open(dir.path(), "spool.db");
  ASSERT_TRUE(watch) << watch.error().message();
  ASSERT_TRUE(watch->arm());
  std::promise<void> made;
  std::optional<spool::DirectorySubscription> holder;
  holder.emplace(perch_test::ok(spool::watch_directory(
      dir.path(),
      [held = false, all_made = made.get_future().share()](const spool::DirectoryEvent&) mutable {
        if (!held) (void)all_made.wait_for(kBound);
        held = true;
      })));
  for (std::size_t i = 0; i < files; ++i) {
    std::string name = "other-" + std::to_string(i) + "-";
    name.resize(name_length, 'x');
    std::ofstream(dir / name).put('x');
  }
  made.set_value();
  const auto outcome = watch->wait(kBound, spool::kNoWake);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, spool::WaitOutcome::changed) << files << " files made";
}

// A directory that goes away, removed or renamed, wakes the wait, and every wait after it:
// nothing would come on it again.
TEST(ChangeWatch, TheDirectoryGoingAwayWakesEveryWait) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> away;
    const char* windows_limit;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& dir) { fs::remove_all(dir); },
       perch_test::kNoRemovalUnderAWatchOnWindows},
      {"renamed", [](const fs::path& dir) { fs::rename(dir, dir.parent_path() / "moved"); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (perch_test::kWindows && c.windows_limit != nullptr) {
      std::cout << "skipped on Windows: " << c.what << ": " << c.windows_limit << "\n";
      continue;
    }
    const TempDir root;
    const fs::path dir = root / "p";
    fs::create_directory(dir);
    auto watch = spool::ChangeWatch::open(dir, "spool.db");
    ASSERT_TRUE(watch) << watch.error().message();
    ASSERT_TRUE(watch->arm());
    c.away(dir);
    EXPECT_EQ(watch->wait(kBound, spool::kNoWake), spool::WaitOutcome::changed);
    EXPECT_EQ(watch->wait(kBound, spool::kNoWake), spool::WaitOutcome::changed);
    ASSERT_TRUE(watch->arm());
    EXPECT_EQ(watch->wait(kBound, spool::kNoWake), spool::WaitOutcome::changed);
    EXPECT_TRUE(watch->stale());
    // The wake still wins: a caller that waits on and on is stopped by it.
    const Wake wake;
    wake.signal();
    EXPECT_EQ(watch->wait(kBound, wake.handle()), spool::WaitOutcome::woken);
  }
}

// The watch is made on a directory and nothing else: a plain file, a link (followed it would
// watch somewhere else) or nothing at all where the directory should be is refused.
TEST(ChangeWatch, RefusesWhatIsNotADirectory) {
  const TempDir dir;
  std::ofstream(dir / "plain") << "data";
  fs::create_directory(dir / "real");
  struct Case {
    const char* what;
    fs::path at;
    std::errc error;
    bool needs_links;
  };
  const Case cases[] = {
      {"a plain file", dir / "plain", std::errc::not_a_directory, false},
      {"a link to a directory", dir / "link", std::errc::not_a_directory, true},
      {"nothing", dir / "missing", std::errc::no_such_file_or_directory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_links) {
      if (perch_test::kWindows) {
        std::cout << "skipped on Windows: " << c.what << ": " << perch_test::kNoLinksOnWindows
                  << "\n";
        continue;
      }
      fs::create_directory_symlink(dir / "real", c.at);
    }
    const auto watch = spool::ChangeWatch::open(c.at, "spool.db");
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), c.error) << watch.error().message();
  }
  EXPECT_TRUE(spool::ChangeWatch::open(dir / "real", "spool.db"));
}

// The spool removed or moved away while the reader waits: the wait ends with the error every
// other operation gives, rather than waiting on a directory nobody writes to. On Windows the
// engine's open files keep their directory from being removed: the removal fails and the wait
// goes on, to find the message sent after it.
TEST(WaitPending, SpoolRemovedOrMovedWhileWaiting) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&, std::error_code&)> away;
    bool refused_on_windows;
  };
  const Case cases[] = {
      {"removed", [](const fs::path& dir, std::error_code& ec) { fs::remove_all(dir, ec); }, true},
      {"moved away",
       [](const fs::path& dir, std::error_code& ec) {
         fs::rename(dir, dir.parent_path() / "moved", ec);
       },
       false},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.what);
      const bool refused = perch_test::kWindows && c.refused_on_windows;
      const TempDir root;
      auto reader = open_or_throw(root.path(), mode);
      ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
      const GoSignal waiting(root.path());
      std::error_code away_error;
      std::string failure;
      std::thread remover([&] {
        if (!GoSignal::await(waiting.name(), kBound)) return;
        c.away(root / "p", away_error);
        if (!refused) return;
        try {
          auto writer = open_or_throw(root.path(), mode);
          send_or_throw(writer, "after");
        } catch (const std::exception& e) {
          failure = e.what();
        }
      });
      waiting.signal();
      const auto result = reader.wait_pending(kBound);
      remover.join();
      EXPECT_EQ(failure, "");
      if (refused) {
        EXPECT_TRUE(away_error) << "the spool's directory was removed while the engine held it";
        EXPECT_EQ(shown(result), "pending");
        continue;
      }
      EXPECT_FALSE(away_error) << away_error.message();
      ASSERT_FALSE(result) << shown(result);
      EXPECT_NE(result.error().get_if<spool::SpoolReplaced>(), nullptr) << shown(result);
    }
  }
}

// How long a waiting thread has kept a processor busy: what tells a blocked wait from one that
// spins until its timeout, which the clock alone does not.
std::chrono::nanoseconds thread_cpu_time() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user) == 0) {
    throw std::runtime_error("GetThreadTimes");
  }
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
#else
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) throw std::runtime_error("clock_gettime");
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#endif
}

// How long a wait may keep the processor busy. A blocked wait only looks, a few times, for well
// under a millisecond each; one that spins until its timeout takes a good share of it.
constexpr auto kBlockedCpu = 50ms;

// "Wait for ever" is milliseconds::max() (a Spool's wait is tested on both homes in
// tests/conformance): the wait beneath a file's, alone, saturates its deadline too and waits until
// the wake. Woken shows as true here.
TEST(WaitForWake, ForEverLastsUntilTheWake) {
  constexpr auto kForEver = std::chrono::milliseconds::max();
  const Wake wake;
  const auto waited = wait_ended_later(
      [&]() -> std::expected<bool, spool::SpoolError> {
        const auto outcome = spool::wait_for_wake(wake.handle(), kForEver);
        if (!outcome) {
          return std::unexpected(spool::SpoolError(spool::FileSystemFailure{outcome.error(), {}}));
        }
        return *outcome == spool::WaitOutcome::woken;
      },
      [&] { wake.signal(); });
  EXPECT_TRUE(waited.after_end) << shown(waited.result);
  EXPECT_EQ(shown(waited.result), "pending");
}

// The perch's directory renamed away and back, or put back new with the spool's files moved into
// it, while no wait runs: the watch made before follows the directory it was made on, not the
// path, and can hear nothing more. The next wait makes a new one: a wake already set ends it at
// once, it blocks until its timeout without spinning, a commit made later wakes it.
TEST(WaitPending, TheDirectoryRenamedAwayAndBack) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> away_and_back;
    const char* windows_limit;
  };
  const auto rename_back = [](const fs::path& dir) {
    const fs::path away = dir.parent_path() / "away";
    fs::rename(dir, away);
    fs::rename(away, dir);
  };
  const auto move_files = [](const fs::path& dir) {
    const fs::path away = dir.parent_path() / "away";
    fs::rename(dir, away);
    fs::create_directory(dir);
    for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm"}) {
      if (fs::exists(away / name)) fs::rename(away / name, dir / name);
    }
    fs::remove(away);
  };
  const Case cases[] = {
      {"renamed away and back", rename_back, nullptr},
      {"put back new, its files moved into it", move_files,
       "the engine opens its files without FILE_SHARE_DELETE: they cannot be renamed while open"},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.what);
      if (perch_test::kWindows && c.windows_limit != nullptr) {
        std::cout << "skipped on Windows: " << c.what << ": " << c.windows_limit << "\n";
        continue;
      }
      const TempDir root;
      auto reader = open_or_throw(root.path(), mode);
      ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");  // the watch made
      c.away_and_back(root / "p");

      const Wake wake;
      wake.signal();
      EXPECT_EQ(woken_wait(reader, wake.handle()), "nothing");

      const auto cpu = thread_cpu_time();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(shown(reader.wait_pending(300ms)), "nothing");
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
      const auto busy = thread_cpu_time() - cpu;
      EXPECT_LT(busy, kBlockedCpu)
          << "the wait spun for "
          << std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()
          << " ms of processor time";

      auto writer = open_or_throw(root.path(), mode);
      const auto sent = wait_ended_later([&] { return reader.wait_pending(kBound); },
                                         [&] { send_or_throw(writer, "after"); });
      EXPECT_TRUE(sent.after_end) << shown(sent.result);
      EXPECT_EQ(sent.failure, "");
      EXPECT_EQ(shown(sent.result), "pending");
      ASSERT_TRUE(reader.drain_one());

      const Wake later;
      const auto woken = wait_ended_later(
          [&] { return reader.wait_pending(kBound, later.handle()); }, [&] { later.signal(); });
      EXPECT_TRUE(woken.after_end) << shown(woken.result);
      EXPECT_EQ(shown(woken.result), "nothing");
    }
  }
}

// The wait's look changes the connection's busy timeout while it asks for the write lock; once
// the wait returns, whichever way, a write that meets another connection's lock waits for it
// again. The other connection holds its lock until told, once the write has been kept waiting
// kStillWaiting.
TEST(WaitPending, TheBusyTimeoutHoldsAgainAfterTheWait) {
  for (const Mode& mode : kModes) {
    for (const bool pending : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (pending ? ", a message found" : ", timed out"));
      const TempDir root;
      auto reader = perch_test::ok(spool::Spool::open(
          "p", root.path(), {.busy_timeout = kBound, .poll_for_changes = mode.poll_for_changes}));
      if (pending) send_or_throw(reader, "there");
      EXPECT_EQ(shown(reader.wait_pending(10ms)), pending ? "pending" : "nothing");

      std::promise<void> held;
      std::promise<void> release;
      std::string holder_failure;
      std::thread holder([&, go = release.get_future()] {
        try {
          RawDb raw(root / "p" / "spool.db");
          raw.exec("BEGIN IMMEDIATE");
          held.set_value();
          if (go.wait_for(kBound) != std::future_status::ready) holder_failure = "never released";
          raw.exec("COMMIT");
        } catch (const std::exception& e) {
          holder_failure = e.what();
          held.set_value();
        }
      });
      held.get_future().wait();
      auto sent = std::async(std::launch::async, [&] { return reader.send("w", "blocked"); });
      const bool early = sent.wait_for(kStillWaiting) == std::future_status::ready;
      release.set_value();
      holder.join();
      const auto result = sent.get();
      EXPECT_EQ(holder_failure, "");
      EXPECT_FALSE(early) << "the send did not wait for the lock";
      EXPECT_TRUE(result) << result.error().describe();
    }
  }
}

// A wait of 200 ms in a directory where another name is written every 50 ms: those are not the
// spool's changes, so the wait neither ends early on them nor starts its time again on each.
TEST(WaitPending, OtherNamesWrittenMeanwhileDoNotMoveTheTimeout) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto reader = open_or_throw(root.path(), mode);
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    std::mutex mutex;
    std::condition_variable told;
    bool stop = false;
    int writes = 0;
    std::string failure;
    // Bounded: 60 rounds, 3 s, longer than the wait may take.
    std::thread writer([&] {
      std::unique_lock lock(mutex);
      for (int round = 0; round < 60 && !stop; ++round) {
        std::ofstream stray(root / "p" / "stray", std::ios::app);
        if (!(stray << "x")) failure = "cannot write the stray file";
        stray.close();
        ++writes;
        told.wait_for(lock, 50ms, [&] { return stop; });
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = reader.wait_pending(200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    told.notify_all();
    writer.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(shown(result), "nothing");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE(took, 200ms) << ms << " ms, " << writes << " writes";
    EXPECT_LT(took, 2s) << ms << " ms, " << writes << " writes";
  }
}

#if defined(__linux__)
// How many inotify instances this process holds.
int inotify_instances() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == "anon_inode:inotify") ++count;
  }
  return count;
}
#endif

// A read-only Spool cannot take the write lock that the watched wait's look needs: it asks the
// change counter and makes no watch (on Linux: no inotify instance, during the wait or after),
// and a commit made while it waits still wakes it.
TEST(WaitPending, AReadOnlySpoolAsksTheChangeCounter) {
  const TempDir root;
  auto writer = open_or_throw(root.path(), kModes[0]);
#if defined(__linux__)
  const int before = inotify_instances();
  int during = -1;
#endif
  auto reader = perch_test::ok(spool::Spool::open("p", root.path(), {.read_only = true}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(reader.wait_pending(60ms)), "nothing");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  const auto woken = wait_ended_later([&] { return reader.wait_pending(kBound); },
                                      [&] {
#if defined(__linux__)
                                        during = inotify_instances();
#endif
                                        send_or_throw(writer, "seen");
                                      });
  EXPECT_TRUE(woken.after_end) << shown(woken.result);
  EXPECT_EQ(woken.failure, "");
  EXPECT_EQ(shown(woken.result), "pending");
#if defined(__linux__)
  EXPECT_EQ(during, before);
  EXPECT_EQ(inotify_instances(), before);
#endif
}

// --- A commit held between its log frames and the index that makes them visible.

// Spots the last write of a commit to the log. A frame's header (24 bytes) holds the size of the
// database after the commit, which is zero in every frame but the commit's own, and the frame's
// page follows in a write of its own. Once that page is written, the commit's frames are all in
// the log, and their file events raised, but nothing of it is visible: the index that makes it
// so is shared memory, which raises none.
class CommitFrameSpotter {
 public:
  bool is_commit_page(const void* data, int amount, sqlite3_int64 offset) {
    constexpr int kFrameHeader = 24;
    constexpr sqlite3_int64 kLogHeader = 32;
    if (amount == kFrameHeader && offset >= kLogHeader) {
      const auto* b = static_cast<const unsigned char*>(data);
      commit_header_ = (b[4] | b[5] | b[6] | b[7]) != 0;
      return false;
    }
    const bool page = commit_header_;
    commit_header_ = false;
    return page;
  }

 private:
  bool commit_header_ = false;
};

// A writer connection of its own, through a shim VFS, whose commit stops inside the write of its
// last log frame once that write is done, until `hold` returns. It counts the log writes made
// after the hold, which should be none: nothing of the commit is left to raise a file event.
class HeldWriter {
 public:
  HeldWriter(const fs::path& file, std::function<void()> hold)
      : vfs_("perch-held-commit", false,
             {.after_write = [this](
                                 perch_test::ShimFileKind kind, const void* data, int amount,
                                 sqlite3_int64 offset) { on_write(kind, data, amount, offset); }}),
        hold_(std::move(hold)),
        db_(file, vfs_.name()) {
    db_.exec("PRAGMA busy_timeout = 20000");
    db_.exec("PRAGMA synchronous = NORMAL");  // as the library commits: no sync of the log
  }

  // One message, in the messages table as the library made it, committed with the hold.
  void commit(const std::string& body) {
    armed_ = true;
    db_.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('w', '" + body + "', 0)");
    armed_ = false;
  }
  bool held() const { return held_; }
  int writes_after_hold() const { return writes_after_hold_; }

 private:
  // On the thread that commits.
  void on_write(perch_test::ShimFileKind kind, const void* data, int amount, sqlite3_int64 offset) {
    if (kind != perch_test::ShimFileKind::wal || !armed_) return;
    if (held_) {
      ++writes_after_hold_;
      return;
    }
    if (!spotter_.is_commit_page(data, amount, offset)) return;
    held_ = true;
    hold_();
  }

  perch_test::ShimVfs vfs_;
  std::function<void()> hold_;
  RawDb db_;
  CommitFrameSpotter spotter_;
  bool armed_ = false;
  bool held_ = false;
  int writes_after_hold_ = 0;
};

// The held writer as a test drives it, in a thread of this process or a process of its own.
// Either keeps its connection open until finish(): its closing would raise file events of its
// own, which could wake a wait that the commit alone did not.
class HeldCommit {
 public:
  virtual ~HeldCommit() = default;
  // Starts the commit, which stops inside.
  virtual void start() = 0;
  // Empty once the commit is held; otherwise what happened instead.
  virtual std::string await_held() = 0;
  virtual void release() = 0;
  // Empty once the commit returned with no log write after the hold; otherwise what happened.
  virtual std::string finish() = 0;
};

class HeldCommitInThread : public HeldCommit {
 public:
  explicit HeldCommitInThread(fs::path file) : file_(std::move(file)) {}
  ~HeldCommitInThread() override {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start() override {
    thread_ = std::thread([this] {
      std::string failure;
      try {
        HeldWriter writer(file_, [this] {
          std::unique_lock lock(mutex_);
          held_ = true;
          changed_.notify_all();
          if (!changed_.wait_for(lock, kBound, [&] { return released_; })) never_released_ = true;
        });
        writer.commit("held");
        if (!writer.held()) failure = "the commit was never held";
        std::unique_lock lock(mutex_);
        committed_ = true;
        writes_after_hold_ = writer.writes_after_hold();
        failure_ = failure;
        changed_.notify_all();
        // The connection stays open until finish() or the end.
        changed_.wait_for(lock, kBound, [&] { return closing_; });
      } catch (const std::exception& e) {
        const std::lock_guard lock(mutex_);
        failure_ = e.what();
      }
      const std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }

  std::string await_held() override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return held_ || ended_ || committed_; });
    if (held_) return "";
    return committed_ || ended_ ? "not held: " + failure_ : "not held in time";
  }

  void release() override {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::string finish() override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return committed_ || ended_; });
    std::string problems;
    if (!committed_) problems += "not committed: " + failure_ + "; ";
    if (never_released_) problems += "never released; ";
    if (!failure_.empty() && committed_) problems += failure_ + "; ";
    if (writes_after_hold_ != 0) {
      problems += std::to_string(writes_after_hold_) + " log writes after the hold; ";
    }
    closing_ = true;
    changed_.notify_all();
    return problems;
  }

 private:
  fs::path file_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool never_released_ = false;
  bool committed_ = false;
  bool closing_ = false;
  bool ended_ = false;
  int writes_after_hold_ = 0;
  std::string failure_;
};

// The held writer in a process of its own: this executable started again as
// "held_writer:FILE|RELEASE|EXIT". It writes "held\n" once its commit is held, waits for RELEASE,
// writes "committed N\n" once the commit returned (N log writes after the hold) and ends once
// told EXIT.
const perch_test::Role held_writer_role("held_writer", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 3) return 2;
  try {
    bool released = false;
    HeldWriter writer(perch_test::utf8_path(f[0]), [&] {
      perch_test::write_raw(1, "held\n");
      released = GoSignal::await(f[1], kBound);
    });
    writer.commit("held");
    if (!writer.held()) {
      perch_test::write_raw(2, "the commit was never held\n");
      return 3;
    }
    if (!released) perch_test::write_raw(2, "never released\n");
    perch_test::write_raw(1, "committed " + std::to_string(writer.writes_after_hold()) + "\n");
    if (!GoSignal::await(f[2], kBound)) return 4;
    return released ? 0 : 5;
  } catch (const std::exception& e) {
    perch_test::write_raw(2, std::string("held writer failed: ") + e.what() + "\n");
    return 1;
  }
});

class HeldCommitInProcess : public HeldCommit {
 public:
  HeldCommitInProcess(const fs::path& root, fs::path file)
      : file_(std::move(file)), release_(root), exit_(root) {}

  void start() override {
    child_.emplace(perch_test::start_role(
        "held_writer", perch_test::utf8(file_) + "|" + release_.name() + "|" + exit_.name()));
  }

  std::string await_held() override {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    if (child_->pump_until([](std::string_view out) { return out.starts_with("held\n"); },
                           deadline)) {
      return "";
    }
    release_.signal();
    exit_.signal();
    return "not held: " + child_->finish().summary();
  }

  void release() override { release_.signal(); }

  std::string finish() override {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    const bool committed = child_->pump_until(
        [](std::string_view out) {
          const auto at = out.find("committed ");
          return at != std::string_view::npos && out.find('\n', at) != std::string_view::npos;
        },
        deadline);
    exit_.signal();
    const auto ended = child_->finish();
    if (!committed || ended.exit_code != 0) return "the writer: " + ended.summary();
    if (ended.out != "held\ncommitted 0\n") return "log writes after the hold: " + ended.out;
    return "";
  }

 private:
  fs::path file_;
  GoSignal release_;
  GoSignal exit_;
  std::optional<perch_test::Child> child_;
};

std::unique_ptr<HeldCommit> held_commit(bool process, const fs::path& root) {
  const fs::path file = root / "p" / "spool.db";
  if (process) return std::make_unique<HeldCommitInProcess>(root, file);
  return std::make_unique<HeldCommitInThread>(file);
}

std::string writer_kind(bool process) { return process ? "a writer process" : "a writer thread"; }

// The wake-up a commit's file events give comes before the commit is visible. A writer is held
// inside its commit, its frames in the log and its events raised, until the wait has gone on
// kStillWaiting; then it finishes, raising no event more. The wait, begun before the commit
// (woken by its events while it is held) or after it (its first look made while it is held),
// must still find the message.
TEST(WaitPending, ACommitHeldBetweenItsLogAndItsIndexIsFound) {
  for (const Mode& mode : kModes) {
    for (const bool process : {false, true}) {
      for (const bool wait_first : {true, false}) {
        SCOPED_TRACE(std::string(mode.name) + ", " + writer_kind(process) +
                     (wait_first ? ", the wait begun before the commit"
                                 : ", the wait begun while it is held"));
        const TempDir root;
        auto reader = open_or_throw(root.path(), mode);
        ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
        const auto writer = held_commit(process, root.path());
        std::future<std::expected<bool, spool::SpoolError>> waited;
        const auto begin_wait = [&] {
          waited = std::async(std::launch::async, [&] { return reader.wait_pending(kBound); });
        };
        if (wait_first) {
          begin_wait();
          ASSERT_EQ(waited.wait_for(kStillWaiting), std::future_status::timeout)
              << "ended before any commit: " << shown(waited.get());
        }
        writer->start();
        const std::string held = writer->await_held();
        if (!held.empty()) writer->release();
        ASSERT_EQ(held, "");
        if (!wait_first) begin_wait();
        const bool returned_while_held =
            waited.wait_for(kStillWaiting) == std::future_status::ready;
        writer->release();
        const auto released = std::chrono::steady_clock::now();
        const auto result = waited.get();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - released)
                            .count();
        EXPECT_FALSE(returned_while_held)
            << "returned while the commit was held: " << shown(result);
        EXPECT_EQ(shown(result), "pending") << ms << " ms after the commit was let go";
        EXPECT_EQ(writer->finish(), "");
        auto taken = reader.drain_one();
        ASSERT_TRUE(taken) << taken.error().describe();
        EXPECT_EQ(taken->value_or("none"), "__REPLY_TO__:w\nheld");
      }
    }
  }
}

// A wait whose timeout ends while a commit is held: false, without an error, once its time is
// up and while the commit is still held (the writer is let go only once the wait returned, or
// after kBound). Let go, the commit is found by the next look. The waits run on this thread:
// on Windows a watch whose thread has ended has its read cancelled.
TEST(WaitPending, ATimeoutThatEndsWhileACommitIsHeldGivesFalse) {
  constexpr auto kTimeout = 300ms;
  for (const Mode& mode : kModes) {
    for (const bool process : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + ", " + writer_kind(process));
      const TempDir root;
      auto reader = open_or_throw(root.path(), mode);
      ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
      const auto writer = held_commit(process, root.path());
      writer->start();
      const std::string held = writer->await_held();
      if (!held.empty()) writer->release();
      ASSERT_EQ(held, "");
      std::promise<void> returned;
      bool late = false;
      std::thread releaser([&, done = returned.get_future()] {
        late = done.wait_for(kBound) != std::future_status::ready;
        writer->release();
      });
      const auto start = std::chrono::steady_clock::now();
      const auto result = reader.wait_pending(kTimeout);
      const auto took = std::chrono::steady_clock::now() - start;
      returned.set_value();
      releaser.join();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      EXPECT_FALSE(late) << "still waiting after " << ms << " ms: " << shown(result);
      EXPECT_EQ(shown(result), "nothing") << "after " << ms << " ms";
      EXPECT_GE(took, kTimeout) << shown(result);
      EXPECT_EQ(writer->finish(), "");
      EXPECT_EQ(shown(reader.wait_pending(0ms)), "pending");
    }
  }
}

}  // namespace
