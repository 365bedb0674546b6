// SPDX-License-Identifier: Apache-2.0
// The process's file events where Windows differs: a hundred directories watched at once, past
// the 64 handles WaitForMultipleObjects takes, by one thread that goes with the last
// subscription along with every handle; a directory renamed away told `gone` through its
// parent's watch while its siblings go on; a path that leads to another directory watched
// afresh; a directory's read overflowing told `lost` to every subscriber; a subscription made on
// a thread that has ended still told; subscriptions coming and going from many threads; a
// refused path; and the wake signal's event as its flag says under raise() and clear() from two
// threads at once.
#include <gtest/gtest.h>

#include "support/platform.hpp"

#if !defined(_WIN32)

TEST(FileEventsWindows, RunsOnWindowsOnly) {
  GTEST_SKIP() << "ReadDirectoryChangesW and its completion port are Windows'";
}

#else

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/file_events.hpp"
#include "common/wake_signal.hpp"
#include "support/expected.hpp"
#include "support/meeting.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using What = spool::DirectoryEvent::What;

// Long enough never to be reached when events come; a missed one shows as a failure.
constexpr auto kBound = 20s;

struct Seen {
  What what;
  std::string name;
  bool is_directory;
  bool appeared;
};

// What one subscription was told, and a wait, bounded by kBound, for what it should be told.
class Recorder {
 public:
  spool::DirectoryCallback callback() {
    return [this](const spool::DirectoryEvent& event) {
      const std::scoped_lock lock(mutex_);
      seen_.push_back(
          Seen{event.what, std::string(event.name), event.is_directory, event.appeared});
      changed_.notify_all();
    };
  }

  // The first event after `from` that `match` takes, or nothing once kBound has passed.
  template <typename Match>
  std::optional<Seen> wait_for(const Match& match, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Seen> found;
    changed_.wait_for(lock, kBound, [&] {
      for (std::size_t i = from; i < seen_.size(); ++i) {
        if (match(seen_[i])) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<Seen> wait_for_name(const std::string& name, std::size_t from = 0) {
    return wait_for([&](const Seen& s) { return s.what == What::changed && s.name == name; }, from);
  }

  std::vector<Seen> seen() {
    const std::scoped_lock lock(mutex_);
    return seen_;
  }

  std::size_t count() {
    const std::scoped_lock lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

std::string described(const std::vector<Seen>& seen) {
  std::string text;
  for (const auto& s : seen) {
    text += s.what == What::changed ? "changed " : s.what == What::gone ? "gone " : "lost ";
    text += s.name + (s.appeared ? " (appeared)" : "") + (s.is_directory ? " (dir)" : "") + "; ";
  }
  return text.empty() ? "nothing" : text;
}

void write_file(const fs::path& path, const std::string& text = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The process's threads, as the system lists them.
int thread_count() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more != 0;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

// Whether no handle of the process or another holds `dir` open: it then opens unshared.
bool opens_unshared(const fs::path& dir) {
  const HANDLE handle = ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

using perch_test::Meeting;

// Bounded: a thread that has ended may stay listed for a moment after its join.
template <typename Read>
int settles_at(const Read& read, int expected) {
  int now = read();
  for (int i = 0; i < 2000 && now != expected; ++i) {
    std::this_thread::yield();
    now = read();
  }
  return now;
}

TEST(FileEventsWindows, HundredDirectoriesOneThreadEachToldItsOwnAndAllGoWithTheLast) {
  perch_test::TempDir tmp;
  constexpr int kDirectories = 100;
  std::vector<fs::path> dirs;
  for (int i = 0; i < kDirectories; ++i) {
    dirs.push_back(tmp.path() / ("perch" + std::to_string(i)));
    fs::create_directory(dirs.back());
  }
  const int threads_before = thread_count();
  ASSERT_GT(threads_before, 0);
  {
    std::vector<Recorder> recorders(kDirectories);
    std::vector<spool::DirectorySubscription> subscriptions;
    for (int i = 0; i < kDirectories; ++i) {
      subscriptions.push_back(
          perch_test::ok(spool::watch_directory(dirs[i], recorders[i].callback())));
    }
    // One events thread for them all, and their directories held open.
    EXPECT_EQ(thread_count(), threads_before + 1);
    EXPECT_FALSE(opens_unshared(dirs.front()));
    EXPECT_FALSE(opens_unshared(tmp.path()));  // their parent, watched for their names

    for (int i = 0; i < kDirectories; ++i) write_file(dirs[i] / ("file" + std::to_string(i)));
    for (int i = 0; i < kDirectories; ++i) {
      const std::string name = "file" + std::to_string(i);
      const auto seen = recorders[i].wait_for_name(name);
      ASSERT_TRUE(seen.has_value())
          << "directory " << i << " was told " << described(recorders[i].seen());
      EXPECT_TRUE(seen->appeared);
      EXPECT_FALSE(seen->is_directory);
      for (const auto& other : recorders[i].seen()) {
        EXPECT_TRUE(other.what != What::changed || other.name == name)
            << "directory " << i << " was told of " << other.name;
        EXPECT_NE(other.what, What::gone) << "directory " << i;
      }
    }
  }
  EXPECT_EQ(settles_at(thread_count, threads_before), threads_before);
  // Every handle closed with the last subscription.
  for (const auto& dir : dirs) EXPECT_TRUE(opens_unshared(dir)) << dir;
  EXPECT_TRUE(opens_unshared(tmp.path()));
}

TEST(FileEventsWindows, WhatAnEntryIsAndHowItChanged) {
  perch_test::TempDir tmp;
  Recorder recorder;
  const auto subscription = perch_test::ok(spool::watch_directory(tmp.path(), recorder.callback()));

  fs::create_directory(tmp.path() / "made");
  auto made = recorder.wait_for_name("made");
  ASSERT_TRUE(made.has_value()) << described(recorder.seen());
  EXPECT_TRUE(made->appeared);
  EXPECT_TRUE(made->is_directory);

  write_file(tmp.path() / "spool.db");
  auto created = recorder.wait_for_name("spool.db");
  ASSERT_TRUE(created.has_value()) << described(recorder.seen());
  EXPECT_TRUE(created->appeared);
  EXPECT_FALSE(created->is_directory);

  // A name outside ASCII comes as UTF-8.
  const std::size_t before = recorder.count();
  write_file(tmp.path() / perch_test::utf8_path("caf\xc3\xa9"));
  EXPECT_TRUE(recorder.wait_for_name("caf\xc3\xa9", before).has_value())
      << described(recorder.seen());

  const std::size_t written_from = recorder.count();
  write_file(tmp.path() / "spool.db", "more");
  const auto written = recorder.wait_for(
      [](const Seen& s) { return s.what == What::changed && s.name == "spool.db" && !s.appeared; },
      written_from);
  EXPECT_TRUE(written.has_value()) << described(recorder.seen());

  const std::size_t renamed_from = recorder.count();
  fs::rename(tmp.path() / "spool.db", tmp.path() / "spool.db-old");
  EXPECT_TRUE(recorder.wait_for_name("spool.db", renamed_from).has_value())
      << described(recorder.seen());
  const auto moved_in = recorder.wait_for_name("spool.db-old", renamed_from);
  ASSERT_TRUE(moved_in.has_value()) << described(recorder.seen());
  EXPECT_TRUE(moved_in->appeared);
}

TEST(FileEventsWindows, ADirectoryRenamedAwayIsGoneAndItsSiblingsGoOn) {
  perch_test::TempDir tmp;
  const fs::path a = tmp.path() / "a";
  const fs::path b = tmp.path() / "b";
  fs::create_directory(a);
  fs::create_directory(b);
  Recorder in_a;
  Recorder in_b;
  Recorder root;  // the parent subscribed itself: the same watch serves it and its entries
  const auto sub_root = perch_test::ok(spool::watch_directory(tmp.path(), root.callback()));
  const auto sub_a = perch_test::ok(spool::watch_directory(a, in_a.callback()));
  const auto sub_b = perch_test::ok(spool::watch_directory(b, in_b.callback()));

  fs::rename(a, tmp.path() / "a-away");
  EXPECT_TRUE(in_a.wait_for([](const Seen& s) { return s.what == What::gone; }).has_value())
      << described(in_a.seen());
  EXPECT_TRUE(root.wait_for_name("a-away").has_value()) << described(root.seen());

  // Nothing after `gone`, though the directory lives on under its new name.
  const std::size_t told_a = in_a.count();
  write_file(tmp.path() / "a-away" / "late");
  write_file(b / "still");
  ASSERT_TRUE(in_b.wait_for_name("still").has_value()) << described(in_b.seen());
  for (const auto& s : in_b.seen()) EXPECT_NE(s.what, What::gone) << described(in_b.seen());
  EXPECT_EQ(in_a.count(), told_a) << described(in_a.seen());

  // A directory made where the old one was is watched afresh.
  fs::create_directory(a);
  Recorder again;
  const auto sub_again = perch_test::ok(spool::watch_directory(a, again.callback()));
  write_file(a / "new");
  EXPECT_TRUE(again.wait_for_name("new").has_value()) << described(again.seen());
}

TEST(FileEventsWindows, APathLeadingToAnotherDirectoryIsWatchedAfresh) {
  perch_test::TempDir tmp;
  const fs::path dir = tmp.path() / "perch";
  fs::create_directory(dir);
  Recorder old_one;
  const auto sub_old = perch_test::ok(spool::watch_directory(dir, old_one.callback()));
  fs::rename(dir, tmp.path() / "perch-away");
  fs::create_directory(dir);
  // Subscribed before or after the parent's read has told of the rename: either way the new
  // subscription hears the directory at the path now, and the old one is gone.
  Recorder new_one;
  const auto sub_new = perch_test::ok(spool::watch_directory(dir, new_one.callback()));
  write_file(dir / "fresh");
  EXPECT_TRUE(new_one.wait_for_name("fresh").has_value()) << described(new_one.seen());
  for (const auto& s : new_one.seen()) EXPECT_NE(s.what, What::gone);
  EXPECT_TRUE(old_one.wait_for([](const Seen& s) { return s.what == What::gone; }).has_value())
      << described(old_one.seen());
}

TEST(FileEventsWindows, ASubscriptionMadeOnAThreadThatEndedIsStillTold) {
  perch_test::TempDir tmp;
  Recorder recorder;
  spool::DirectorySubscription subscription;
  std::thread([&] {
    subscription = perch_test::ok(spool::watch_directory(tmp.path(), recorder.callback()));
  }).join();
  write_file(tmp.path() / "after");
  EXPECT_TRUE(recorder.wait_for_name("after").has_value()) << described(recorder.seen());
}

TEST(FileEventsWindows, AnEndedSubscriptionIsNeverToldAgain) {
  perch_test::TempDir tmp;
  Recorder ending;
  Recorder staying;
  const auto stays = perch_test::ok(spool::watch_directory(tmp.path(), staying.callback()));
  auto ends = perch_test::ok(spool::watch_directory(tmp.path(), ending.callback()));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 100000 && !stop; ++i)
      write_file(tmp.path() / ("w" + std::to_string(i % 8)));
  });
  ASSERT_TRUE(ending.wait_for([](const Seen&) { return true; }).has_value());
  ends = spool::DirectorySubscription();
  const std::size_t told = ending.count();
  // Both are told of each record in turn, under one lock: once the staying one has heard a file
  // made after the end, the ended one would have heard it too.
  write_file(tmp.path() / "marker");
  const bool marked = staying.wait_for_name("marker").has_value();
  stop = true;
  writer.join();
  EXPECT_TRUE(marked) << described(staying.seen());
  EXPECT_EQ(ending.count(), told) << described(ending.seen());
}

// More changes in one directory than its read's buffer keeps while the events thread is held
// (here by a callback that waits until every file is made): the system drops them and says so
// with a read of no bytes, and every subscriber, of every directory, is told `lost`.
TEST(FileEventsWindows, AnOverflowingDirectoryIsLostForEverySubscriber) {
  perch_test::TempDir tmp;
  const fs::path busy = tmp.path() / "busy";
  const fs::path quiet = tmp.path() / "quiet";
  fs::create_directory(busy);
  fs::create_directory(quiet);
  Recorder in_busy;
  Recorder in_quiet;
  const auto sub_quiet = perch_test::ok(spool::watch_directory(quiet, in_quiet.callback()));
  const auto sub_busy = perch_test::ok(spool::watch_directory(busy, in_busy.callback()));
  std::promise<void> all_made;
  const auto holder = perch_test::ok(spool::watch_directory(
      busy, [held = false, made = all_made.get_future().share()](const auto&) mutable {
        if (!held) (void)made.wait_for(kBound);
        held = true;
      }));
  // Each record holds its name: 200 names of 120 characters are some 100 KiB of records.
  for (int i = 0; i < 200; ++i) {
    std::string name = "other-" + std::to_string(i) + "-";
    name.resize(120, 'x');
    write_file(busy / name);
  }
  all_made.set_value();
  const auto lost = [](const Seen& s) { return s.what == What::lost; };
  EXPECT_TRUE(in_busy.wait_for(lost).has_value()) << described(in_busy.seen());
  EXPECT_TRUE(in_quiet.wait_for(lost).has_value()) << described(in_quiet.seen());
  // And the directory is heard again after it.
  write_file(busy / "after");
  EXPECT_TRUE(in_busy.wait_for_name("after").has_value()) << described(in_busy.seen());
}

// Subscriptions made and ended from several threads at once, on directories that change and
// share their parent, while the events thread tells them: the reads cancelled under way are
// waited for before their buffers go, and the last end stops it all.
TEST(FileEventsWindows, SubscriptionsComingAndGoingFromManyThreads) {
  perch_test::TempDir tmp;
  constexpr int kDirectories = 5;
  std::vector<fs::path> dirs;
  for (int i = 0; i < kDirectories; ++i) {
    dirs.push_back(tmp.path() / ("d" + std::to_string(i)));
    fs::create_directory(dirs.back());
  }
  const int threads_before = thread_count();
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 1000000 && !stop; ++i) {
      write_file(dirs[i % kDirectories] / ("f" + std::to_string(i % 3)));
    }
  });
  std::atomic<int> failures = 0;
  std::vector<std::thread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      std::atomic<int> heard = 0;
      for (int i = 0; i < 150; ++i) {
        auto made = spool::watch_directory(dirs[(t + i) % kDirectories],
                                           [&heard](const spool::DirectoryEvent&) { ++heard; });
        if (!made) ++failures;
      }
    });
  }
  for (auto& churner : churners) churner.join();
  Recorder recorder;
  {
    const auto last = perch_test::ok(spool::watch_directory(dirs[0], recorder.callback()));
    write_file(dirs[0] / "marker");
    EXPECT_TRUE(recorder.wait_for_name("marker").has_value()) << described(recorder.seen());
    stop = true;
    writer.join();
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(settles_at(thread_count, threads_before), threads_before);
  for (const auto& dir : dirs) EXPECT_TRUE(opens_unshared(dir)) << dir;
}

TEST(FileEventsWindows, RefusedPathsAreFileSystemFailuresForThem) {
  perch_test::TempDir tmp;
  write_file(tmp.path() / "file");
  struct Case {
    const char* what;
    fs::path path;
    std::errc error;
  };
  const Case cases[] = {
      {"missing", tmp.path() / "missing", std::errc::no_such_file_or_directory},
      {"a file", tmp.path() / "file", std::errc::not_a_directory},
      {"under a missing one", tmp.path() / "missing" / "below",
       std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    const auto result = spool::watch_directory(c.path, [](const spool::DirectoryEvent&) {});
    ASSERT_FALSE(result.has_value()) << c.what;
    const auto* failure = result.error().get_if<spool::FileSystemFailure>();
    ASSERT_NE(failure, nullptr) << c.what << ": " << result.error().describe();
    EXPECT_EQ(failure->error, std::make_error_code(c.error)) << c.what << ": " << failure->error;
    EXPECT_EQ(failure->path, c.path) << c.what;
  }
}

TEST(FileEventsWindows, TheWakeEventIsWhatTheFlagSaysAfterRaiseAndClearCross) {
  auto made = spool::WakeSignal::make();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto signal = std::move(*made);
  const auto signalled = [&] { return ::WaitForSingleObject(signal.handle(), 0) == WAIT_OBJECT_0; };
  EXPECT_FALSE(signalled());
  signal.raise();
  signal.raise();
  EXPECT_TRUE(signalled());
  EXPECT_TRUE(signal.raised());
  EXPECT_TRUE(signal.clear());
  EXPECT_FALSE(signal.clear());
  EXPECT_FALSE(signalled());

  constexpr int kRounds = 2000;
  Meeting sync(3);
  std::thread raiser([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      signal.raise();
      sync.arrive_and_wait();
    }
  });
  std::thread clearer([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      (void)signal.clear();
      sync.arrive_and_wait();
    }
  });
  int mismatches = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) signal.raise();  // half the rounds the clear has something to clear
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    if (signal.raised() != signalled()) ++mismatches;
  }
  raiser.join();
  clearer.join();
  EXPECT_EQ(mismatches, 0) << "of " << kRounds << " rounds";
}

// A reader that sees the event signalled and clears it leaves it unsignalled: the raise that set
// it is over as far as clear() is concerned, even while raise() has not returned.
TEST(FileEventsWindows, AClearAfterTheEventIsSeenSignalledLeavesItUnsignalled) {
  auto made = spool::WakeSignal::make();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto signal = std::move(*made);
  constexpr int kRounds = 2000;
  Meeting sync(2);
  std::thread raiser([&] {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      signal.raise();
      sync.arrive_and_wait();
    }
  });
  int stuck = 0;
  int left_signalled = 0;
  for (int i = 0; i < kRounds; ++i) {
    sync.arrive_and_wait();
    if (::WaitForSingleObject(signal.handle(), 20'000) != WAIT_OBJECT_0) ++stuck;
    (void)signal.clear();
    if (::WaitForSingleObject(signal.handle(), 0) == WAIT_OBJECT_0) ++left_signalled;
    sync.arrive_and_wait();
    (void)signal.clear();  // the raise is over: what it left is cleared for the next round
  }
  raiser.join();
  EXPECT_EQ(stuck, 0) << "rounds whose raise never set the event";
  EXPECT_EQ(left_signalled, 0) << "rounds of " << kRounds << " left signalled after a clear()";
}

}  // namespace

#endif
