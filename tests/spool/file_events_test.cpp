// SPDX-License-Identifier: Apache-2.0
// The process's file events: many directories on one watch instance, several subscribers of one
// directory, a subscription's end as a hard stop for its callback, a directory removed or moved
// away, and events dropped by the system; and the Spools that wait on them: many waiting Spools
// share the one instance, and an idle wait that starts from its last look (reading nothing) still
// sees a send from another process and a lease running out. Every wait is bounded; what a test
// saw is shown when it gives up. Where the system gives no file events the tests say so and skip.
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/clock.hpp>
#include <perch/common/spool_handle.hpp>
#include "common/file_events.hpp"
#include "support/expected.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/shim_vfs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::TempDir;
using What = spool::DirectoryEvent::What;

// Long enough never to be reached when the event comes.
constexpr auto kBound = 20s;

// The inotify instances this process holds (Linux); -1 elsewhere.
int inotify_instances() {
#if defined(__linux__)
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code read_ec;
    if (fs::read_symlink(entry.path(), read_ec).string() == "anon_inode:inotify") ++count;
  }
  return count;
#else
  return -1;
#endif
}

struct Seen {
  What what;
  std::string name;
  bool is_directory;
  bool appeared;
};

std::string shown(const std::vector<Seen>& seen) {
  std::string text;
  for (const Seen& s : seen) {
    text += (s.what == What::changed ? "changed "
             : s.what == What::gone  ? "gone "
                                     : "lost ") +
            s.name + (s.appeared ? " (appeared)" : "") + (s.is_directory ? " (dir)" : "") + "; ";
  }
  return text.empty() ? "nothing" : text;
}

// What one subscriber was told, and a bounded wait for what it should be told.
class Recorder {
 public:
  spool::DirectoryCallback callback() {
    return [this](const spool::DirectoryEvent& event) {
      const std::scoped_lock lock(mutex_);
      seen_.push_back({event.what, std::string(event.name), event.is_directory, event.appeared});
      changed_.notify_all();
    };
  }
  // Waits until an event that `matches` was told; false at the bound.
  bool wait_for(const std::function<bool(const Seen&)>& matches,
                std::chrono::milliseconds bound = kBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound,
                             [&] { return std::any_of(seen_.begin(), seen_.end(), matches); });
  }
  bool wait_for_name(const std::string& name) {
    return wait_for([&](const Seen& s) { return s.what == What::changed && s.name == name; });
  }
  bool wait_for_what(What what) {
    return wait_for([&](const Seen& s) { return s.what == what; });
  }
  std::vector<Seen> seen() const {
    const std::scoped_lock lock(mutex_);
    return seen_;
  }
  void forget() {
    const std::scoped_lock lock(mutex_);
    seen_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

void touch(const fs::path& file) { std::ofstream(file, std::ios::app) << "x"; }

// Subscribes, or skips the test where the system has no file events.
#define SUBSCRIBE_OR_SKIP(var, dir, callback)                                    \
  auto var##_made = spool::watch_directory((dir), (callback));                   \
  if (!var##_made) {                                                             \
    const auto* failure = var##_made.error().get_if<spool::FileSystemFailure>(); \
    if (failure != nullptr && failure->error == std::errc::not_supported) {      \
      GTEST_SKIP() << "no file events on this system";                           \
    }                                                                            \
    FAIL() << var##_made.error().describe();                                     \
  }                                                                              \
  spool::DirectorySubscription var = std::move(*var##_made)

// A thousand directories cost one instance; each is told its own events and no other's; the
// instance is closed with the last subscription and made again by the next.
TEST(FileEvents, ManyDirectoriesShareOneInstance) {
  if (!perch_test::kWindows && inotify_instances() != 0) {
    GTEST_SKIP() << "the process holds an inotify instance already";
  }
  const TempDir root;
  constexpr std::size_t kDirs = 1000;
  std::vector<Recorder> recorders(kDirs);
  std::vector<spool::DirectorySubscription> subscriptions;
  for (std::size_t i = 0; i < kDirs; ++i) {
    const fs::path dir = root / std::to_string(i);
    fs::create_directory(dir);
    SUBSCRIBE_OR_SKIP(sub, dir, recorders[i].callback());
    subscriptions.push_back(std::move(sub));
  }
#if defined(__linux__)
  EXPECT_EQ(inotify_instances(), 1);
#endif
  for (const std::size_t i : {std::size_t{0}, kDirs / 2, kDirs - 1}) {
    touch(root / std::to_string(i) / ("in-" + std::to_string(i)));
    EXPECT_TRUE(recorders[i].wait_for_name("in-" + std::to_string(i)))
        << i << ": " << shown(recorders[i].seen());
  }
  // Told in order on one thread: once the last one is told, so would a stray one be.
  for (std::size_t i = 0; i < kDirs; ++i) {
    const auto seen = recorders[i].seen();
    for (const Seen& s : seen) {
      EXPECT_EQ(s.name, "in-" + std::to_string(i)) << "directory " << i << ": " << shown(seen);
    }
  }
  subscriptions.clear();
#if defined(__linux__)
  EXPECT_EQ(inotify_instances(), 0);
#endif
  Recorder again;
  SUBSCRIBE_OR_SKIP(renewed, root.path(), again.callback());
  touch(root / "after");
  EXPECT_TRUE(again.wait_for_name("after")) << shown(again.seen());
}

// What an event says of its entry.
TEST(FileEvents, EachEventSaysWhatHappenedToWhichEntry) {
  const TempDir dir;
  touch(dir / "old");
  Recorder recorder;
  SUBSCRIBE_OR_SKIP(sub, dir.path(), recorder.callback());
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string name;
    bool appeared;
    bool is_directory;
  };
  const std::vector<Case> cases = {
      {"created", [&] { std::ofstream(dir / "new").flush(); }, "new", true, false},
      {"written", [&] { touch(dir / "old"); }, "old", false, false},
      {"deleted", [&] { fs::remove(dir / "old"); }, "old", false, false},
      {"a directory made", [&] { fs::create_directory(dir / "sub"); }, "sub", true, true},
      {"moved in", [&] { fs::rename(dir / "new", dir / "moved"); }, "moved", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.forget();
    c.change();
    EXPECT_TRUE(recorder.wait_for([&](const Seen& s) {
      return s.what == What::changed && s.name == c.name && s.appeared == c.appeared &&
             s.is_directory == c.is_directory;
    })) << shown(recorder.seen());
  }
}

// Two subscriptions of one directory share its watch: both are told, and one ending leaves the
// other told.
TEST(FileEvents, TwoSubscriptionsOfOneDirectoryAreBothTold) {
  const TempDir dir;
  Recorder first;
  Recorder second;
  SUBSCRIBE_OR_SKIP(one, dir.path(), first.callback());
  std::optional<spool::DirectorySubscription> two;
  {
    SUBSCRIBE_OR_SKIP(made, dir.path(), second.callback());
    two.emplace(std::move(made));
  }
  touch(dir / "both");
  EXPECT_TRUE(first.wait_for_name("both")) << shown(first.seen());
  EXPECT_TRUE(second.wait_for_name("both")) << shown(second.seen());
  two.reset();
  touch(dir / "first only");
  EXPECT_TRUE(first.wait_for_name("first only")) << shown(first.seen());
  // Ended before the write: never told it.
  for (const Seen& s : second.seen()) EXPECT_NE(s.name, "first only");
}

// Once a subscription's end returns, its callback is not running and never runs again, with
// events arriving all the while from a writer.
TEST(FileEvents, AnEndedSubscriptionIsNeverCalledAgain) {
  const TempDir dir;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load() && i < 1'000'000; ++i) touch(dir / ("w" + std::to_string(i % 8)));
  });
  std::atomic<int> late{0};
  int told_rounds = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto made = spool::watch_directory(dir.path(), [ended, calls, &late](const auto&) {
      if (ended->load()) late.fetch_add(1);
      calls->fetch_add(1);
      // A callback still running while the end is asked for holds the end back.
      std::this_thread::yield();
    });
    if (!made) {
      stop = true;
      writer.join();
      if (const auto* f = made.error().get_if<spool::FileSystemFailure>();
          f != nullptr && f->error == std::errc::not_supported) {
        GTEST_SKIP() << "no file events on this system";
      }
      FAIL() << made.error().describe();
    }
    {
      const spool::DirectorySubscription sub = std::move(*made);
      // Some rounds end while their callback runs, some between calls; every fiftieth waits for
      // its first call (up to 5 s), so that some are told something however slow the events are.
      if (round % 50 == 49) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (calls->load() == 0 && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
      }
      for (int spin = 0; spin < round % 50 && calls->load() == 0; ++spin) std::this_thread::yield();
    }
    ended->store(true);
    if (calls->load() > 0) ++told_rounds;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(late.load(), 0) << "callbacks run after their subscription ended";
  // The race was run: some subscriptions were told something before they ended.
  EXPECT_GT(told_rounds, 0);
}

// A directory removed or moved away is gone for its subscribers, who are told nothing more of
// it; a new subscription at the path hears what is there now, the same directory moved back
// included (its old watch would have been handed out again).
TEST(FileEvents, ADirectoryGoneIsToldAndANewSubscriptionAtThePathWorks) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> away;
    std::function<void(const fs::path&)> back;
    const char* windows_limit;
  };
  const auto moved = [](const fs::path& dir) { return dir.parent_path() / "moved"; };
  const Case cases[] = {
      {"removed", [](const fs::path& dir) { fs::remove_all(dir); },
       [](const fs::path& dir) { fs::create_directory(dir); },
       perch_test::kNoRemovalUnderAWatchOnWindows},
      {"moved away", [&](const fs::path& dir) { fs::rename(dir, moved(dir)); },
       [](const fs::path& dir) { fs::create_directory(dir); }, nullptr},
      {"moved away and back", [&](const fs::path& dir) { fs::rename(dir, moved(dir)); },
       [&](const fs::path& dir) { fs::rename(moved(dir), dir); }, nullptr},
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
    Recorder old_one;
    SUBSCRIBE_OR_SKIP(old_sub, dir, old_one.callback());
    c.away(dir);
    ASSERT_TRUE(old_one.wait_for_what(What::gone)) << shown(old_one.seen());
    c.back(dir);
    Recorder new_one;
    SUBSCRIBE_OR_SKIP(new_sub, dir, new_one.callback());
    touch(dir / "now");
    EXPECT_TRUE(new_one.wait_for_name("now")) << shown(new_one.seen());
    for (const Seen& s : new_one.seen()) EXPECT_NE(s.what, What::gone) << shown(new_one.seen());
    for (const Seen& s : old_one.seen()) EXPECT_NE(s.name, "now") << shown(old_one.seen());
  }
}

// A directory that cannot be watched is refused with the reason.
TEST(FileEvents, RefusesWhatIsNotADirectory) {
  const TempDir dir;
  touch(dir / "plain");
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
  Recorder recorder;
  SUBSCRIBE_OR_SKIP(real, dir / "real", recorder.callback());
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
    const auto refused = spool::watch_directory(c.at, [](const auto&) {});
    ASSERT_FALSE(refused);
    const auto* failure = refused.error().get_if<spool::FileSystemFailure>();
    ASSERT_NE(failure, nullptr) << refused.error().describe();
    EXPECT_EQ(failure->error, c.error) << refused.error().describe();
    EXPECT_EQ(failure->path, c.at);
  }
}

// Events the system dropped are told to every subscriber, of every directory, as lost. The events
// thread is held by one subscriber's callback (which the contract forbids, and which is what
// makes the queue fill) until more events were raised than the system keeps.
TEST(FileEvents, EventsDroppedAreToldToEverySubscriber) {
  if (perch_test::kWindows) GTEST_SKIP() << "inotify's queue of events is Linux's";
  std::size_t queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  if (queued == 0 || queued > 200'000) {
    GTEST_SKIP() << "the inotify queue's limit is " << queued << ", too large to fill here";
  }
  const TempDir root;
  fs::create_directory(root / "busy");
  fs::create_directory(root / "quiet");
  std::promise<void> filled;
  spool::DirectoryCallback hold = [held = false,
                                   all_made = filled.get_future().share()](const auto&) mutable {
    if (!held) (void)all_made.wait_for(kBound);
    held = true;
  };
  SUBSCRIBE_OR_SKIP(holder, root / "busy", hold);
  Recorder busy;
  Recorder quiet;
  SUBSCRIBE_OR_SKIP(busy_sub, root / "busy", busy.callback());
  SUBSCRIBE_OR_SKIP(quiet_sub, root / "quiet", quiet.callback());
  // Each file raises two events (created, written); beyond the queue, what the events thread's
  // first read took in.
  const std::size_t files = queued / 2 + 2048;
  for (std::size_t i = 0; i < files; ++i) touch(root / "busy" / ("f" + std::to_string(i)));
  filled.set_value();
  EXPECT_TRUE(busy.wait_for_what(What::lost)) << files << " files made";
  EXPECT_TRUE(quiet.wait_for_what(What::lost)) << shown(quiet.seen());
}

// The sender in a process of its own: this executable started again as "sender:ROOT|BODY".
const perch_test::Role sender_role("sender", [](const std::string& argument) {
  const auto f = perch_test::role_fields(argument);
  if (f.size() != 2) return 2;
  auto sender = spool::Spool::open("p", perch_test::utf8_path(f[0]));
  if (!sender || !sender->send("s", f[1])) return 3;
  return 0;
});

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// A hundred Spools waiting at once, each in a thread of its own, hold one instance between them,
// and each is woken by a send to its own perch.
TEST(FileEvents, SpoolsWaitingInManyThreadsShareOneInstance) {
  if (perch_test::kWindows) GTEST_SKIP() << "counts inotify instances, which are Linux's";
  const TempDir root;
  constexpr int kSpools = 100;
  std::vector<spool::Spool> readers;
  for (int i = 0; i < kSpools; ++i) {
    readers.push_back(perch_test::ok(spool::Spool::open("p" + std::to_string(i), root.path())));
  }
  std::vector<std::string> results(kSpools);
  std::latch waiting(kSpools);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSpools; ++i) {
    threads.emplace_back([&, i] {
      // The first wait makes the watch; the second waits for the send.
      results[i] = shown(readers[i].wait_pending(0ms));
      waiting.count_down();
      results[i] += " then " + shown(readers[i].wait_pending(kBound));
    });
  }
  waiting.wait();
  const int instances = inotify_instances();
  for (int i = 0; i < kSpools; ++i) {
    auto sender = perch_test::ok(spool::Spool::open("p" + std::to_string(i), root.path()));
    (void)perch_test::ok(sender.send("s", "to " + std::to_string(i)));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(instances, 1);
  for (int i = 0; i < kSpools; ++i) {
    EXPECT_EQ(results[i], "nothing then pending") << "perch " << i;
    EXPECT_EQ(readers[i].polling_reason(), std::nullopt) << "perch " << i;
  }
}

// Reads begun through the default VFS, counted while it lives: each begins with a shared lock
// on one of the readers' marks in the log's index.
class ReadCount {
 public:
  ReadCount()
      : vfs_("perch-read-count", true,
             {.shm_lock =
                  [this](int offset, int n, int flags) {
                    if (perch_test::asks_read_lock(offset, n, flags)) reads_.fetch_add(1);
                  },
              .shm_locked = {}}) {}
  [[nodiscard]] int reads() const { return reads_.load(); }

 private:
  std::atomic<int> reads_{0};
  perch_test::ShimVfs vfs_;
};

// A wait whose last look found nothing, with nothing to settle and no writer, and nothing heard
// since, reads nothing: it starts from that look. Such a wait still ends for a send from another
// process, and for a lease that runs out while it waits.
TEST(FileEvents, AnIdleWaitReadsNothingAndStillSeesASendAndALeaseRunningOut) {
  if (!spool::kTellsQueued) {
    GTEST_SKIP() << "changes reach a wait only once the events thread has read them here, so an "
                    "idle wait looks again";
  }
  const ReadCount count;
  {
    SCOPED_TRACE("a send from another process");
    const TempDir root;
    auto reader = perch_test::ok(spool::Spool::open("p", root.path()));
    // The first look, just after the watch is made, settles; the second finds all quiet.
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    if (reader.polling_reason()) {
      GTEST_SKIP() << "no watch: " << reader.polling_reason()->describe();
    }
    const int before = count.reads();
    EXPECT_EQ(shown(reader.wait_pending(30ms)), "nothing");
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    EXPECT_EQ(count.reads(), before) << "idle waits began reads";
    // The child sends once it has started and opened the spool: well inside this wait.
    auto child = perch_test::start_role("sender", perch_test::utf8(root.path()) + "|hello");
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    const auto ended = child.finish();
    EXPECT_EQ(ended.exit_code, 0) << ended.summary();
    EXPECT_EQ(perch_test::ok(reader.drain_one()).value_or("none"), "__REPLY_TO__:s\nhello");
  }
  {
    SCOPED_TRACE("a lease running out");
    const TempDir root;
    auto leaser = perch_test::ok(spool::Spool::open("p", root.path()));
    auto reader = perch_test::ok(spool::Spool::open("p", root.path()));
    (void)perch_test::ok(leaser.send("", "work"));
    const auto leased = perch_test::ok(leaser.lease(1, 300ms));
    ASSERT_EQ(leased.size(), 1u);
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    const int before = count.reads();
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    EXPECT_EQ(count.reads(), before) << "an idle wait began a read";
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    EXPECT_GE(spool::now_millis(), leased[0].lease_ends) << "woken before the lease ran out";
  }
}

// polling_reason: none before the first wait, while the wait hears changes, and where it asks
// the change counter by choice; the error that stopped the watch otherwise, with the wait still
// working (here the process's own limit of descriptors, reached for the wait alone).
TEST(FileEvents, PollingReasonSaysWhyAWaitAsksTheCounter) {
  const TempDir root;
  struct Case {
    const char* what;
    spool::SpoolOptions options;
  };
  const Case cases[] = {
      {"watched", {}},
      {"poll_for_changes", {.poll_for_changes = true}},
      {"read_only", {.read_only = true}},
  };
  (void)perch_test::ok(spool::Spool::open("p", root.path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = perch_test::ok(spool::Spool::open("p", root.path(), c.options));
    EXPECT_EQ(reader.polling_reason(), std::nullopt);
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    if (auto reason = reader.polling_reason()) {
      const auto* failure = reason->get_if<spool::FileSystemFailure>();
      if (failure != nullptr && failure->error == std::errc::not_supported) continue;
      ADD_FAILURE() << reason->describe();
    }
  }
#if defined(_WIN32)
  std::cout << "skipped on Windows: the descriptor limit: Windows has no RLIMIT_NOFILE\n";
#else
  auto reader = perch_test::ok(spool::Spool::open("p", root.path()));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = was;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The free numbers below the limit taken too: every descriptor open, none more to be had.
  std::vector<int> filler;
  for (int fd; filler.size() < 4096 && (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  const auto first = reader.wait_pending(0ms);
  const auto reason = reader.polling_reason();
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(shown(first), "nothing");
  ASSERT_TRUE(reason);
  const auto* failure = reason->get_if<spool::FileSystemFailure>();
  ASSERT_NE(failure, nullptr) << reason->describe();
  EXPECT_EQ(failure->error, std::errc::too_many_files_open) << reason->describe();
  // The counter still finds a send, and the reason stays readable.
  auto sender = perch_test::ok(spool::Spool::open("p", root.path()));
  (void)perch_test::ok(sender.send("s", "found"));
  EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
  EXPECT_TRUE(reader.polling_reason());
#endif
}

}  // namespace
