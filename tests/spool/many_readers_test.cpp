// SPDX-License-Identifier: Apache-2.0
// Many readers waiting on one perch leave its writers alone: the write locks each reader's
// connection asks for, counted by a shim VFS made the default for this executable (its own, so
// that no other test opens its spools through the shim), are none while they wait, none when a
// commit wakes them, and none for a drain or take that finds nothing. The writer that wakes
// them is this executable started again in a role, or a thread whose counts are its own.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/self_child.hpp"
#include "support/shim_vfs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::TempDir;

// Long enough never to be reached when a wake-up works.
constexpr auto kBound = 20s;
constexpr int kReaders = 8;

struct Mode {
  const char* name;
  bool poll_for_changes;
};
constexpr Mode kModes[] = {{"file watch", false}, {"change counter", true}};

// What the connections of one thread asked of the log's shared-memory index.
struct Asked {
  // Asked for while reading: a write transaction (BEGIN IMMEDIATE first begins a read, then
  // takes the write lock). The engine also asks for the write lock on its own, before any read
  // mark is held, when it finds the index's header torn by a commit writing it at that moment,
  // to read it under the lock: that is `header_locks`, which a reader cannot avoid.
  int write_locks = 0;
  int header_locks = 0;
  int reads = 0;
  std::uint64_t last_read = 0;  // the sequence number of its last read, 0 before any
  // The sequence number of its last release of the write lock: its last commit is visible to
  // every read begun after it.
  std::uint64_t last_write_release = 0;
  int read_marks = 0;  // held now
};

// Counts, per thread, the write locks asked for (granted or not) and the reads begun through
// the default VFS, while it lives. Each counted call also takes the next sequence number, so a
// read can be told to have begun after a commit was made visible: a commit releases the write
// lock only after its index is written, and the call is counted before it is passed on.
class LockCount {
 public:
  LockCount()
      : vfs_("perch-lock-count", true,
             {.shm_lock = [this](int offset, int n, int flags) { note(offset, n, flags); },
              .shm_locked = [this](int offset, int n, int flags,
                                   int rc) { held(offset, n, flags, rc); }}) {}

  Asked of(std::thread::id thread) const {
    const std::lock_guard lock(mutex_);
    const auto found = asked_.find(thread);
    return found == asked_.end() ? Asked{} : found->second;
  }
  // Waits until each of `threads` has begun a read after `moment`, or kBound has passed;
  // whether they all did.
  bool await_reads_after(const std::vector<std::thread::id>& threads, std::uint64_t moment) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      return std::all_of(threads.begin(), threads.end(), [&](std::thread::id t) {
        const auto found = asked_.find(t);
        return found != asked_.end() && found->second.last_read > moment;
      });
    });
  }

 private:
  void note(int offset, int n, int flags) {
    const bool write = perch_test::asks_write_lock(offset, n, flags);
    const bool read = perch_test::asks_read_lock(offset, n, flags);
    const bool release = perch_test::releases_write_lock(offset, n, flags);
    if (!write && !read && !release) return;
    {
      const std::lock_guard lock(mutex_);
      Asked& asked = asked_[std::this_thread::get_id()];
      ++sequence_;
      if (write && asked.read_marks > 0) ++asked.write_locks;
      if (write && asked.read_marks == 0) ++asked.header_locks;
      if (release) asked.last_write_release = sequence_;
      if (read) {
        ++asked.reads;
        asked.last_read = sequence_;
      }
    }
    changed_.notify_all();
  }

  // Which reader's marks each thread holds, as the engine granted and gave them back.
  void held(int offset, int n, int flags, int rc) {
    const std::lock_guard lock(mutex_);
    Asked& asked = asked_[std::this_thread::get_id()];
    if (perch_test::asks_read_lock(offset, n, flags) && rc == SQLITE_OK) ++asked.read_marks;
    if (perch_test::releases_read_lock(offset, n, flags) && asked.read_marks > 0) {
      --asked.read_marks;
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::thread::id, Asked> asked_;
  std::uint64_t sequence_ = 0;
  perch_test::ShimVfs vfs_;  // last: unregistered before the counts go
};

// A thread that runs what it is handed, one task at a time. A reader's Spool is opened, used
// and closed on one, so what its thread asked is what its connection asked.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::thread::id id() const { return thread_.get_id(); }

  template <typename Task>
  auto post(Task task) -> std::future<decltype(task())> {
    auto packaged = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = packaged->get_future();
    {
      const std::lock_guard lock(mutex_);
      tasks_.emplace_back([packaged] { (*packaged)(); });
    }
    ready_.notify_all();
    return result;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is there
};

// A task's result within kBound; a task still running then is a fault of its own.
template <typename T>
T within_bound(std::future<T>& result, const std::string& what) {
  if (result.wait_for(kBound) != std::future_status::ready) {
    throw std::runtime_error(what + " still running after the bound");
  }
  return result.get();
}

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

// What a drain or a take handed out: the texts, or the error.
std::string shown(const std::expected<std::optional<std::string>, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return result->value_or("nothing");
}
std::string shown(const std::expected<std::vector<std::string>, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  if (result->empty()) return "nothing";
  std::string texts;
  for (const auto& text : *result) texts += (texts.empty() ? "" : ", ") + text;
  return texts;
}

// The drains and the take, each as one reader might call it on a spool with nothing to hand out.
struct Drain {
  const char* name;
  std::function<std::string(spool::Spool&)> run;
};
const Drain kDrains[] = {
    {"drain_one", [](spool::Spool& s) { return shown(s.drain_one()); }},
    {"drain_all", [](spool::Spool& s) { return shown(s.drain_all()); }},
    {"take",
     [](spool::Spool& s) {
       std::vector<std::string> texts;
       const auto taken = s.take(spool::kTakeAll, [&](const spool::PendingMessage& m, auto, auto) {
         texts.push_back(m.body);
         return true;
       });
       if (!taken) return "error: " + taken.error().describe();
       return shown(std::expected<std::vector<std::string>, spool::SpoolError>(texts));
     }},
};

// The writer in a process of its own: this executable started again as "send:ROOT", which
// sends one message from "w" and ends.
const perch_test::Role send_role("send", [](const std::string& argument) {
  auto writer = spool::Spool::open("p", perch_test::utf8_path(argument));
  if (!writer) {
    perch_test::write_raw(2, "open: " + writer.error().describe() + "\n");
    return 1;
  }
  const auto sent = writer->send("w", "hello");
  if (!sent) {
    perch_test::write_raw(2, "send: " + sent.error().describe() + "\n");
    return 1;
  }
  return 0;
});

// One line per reader: what it gave and what it asked for in one step of the test.
struct Step {
  std::vector<std::string> results = std::vector<std::string>(kReaders);
  std::vector<Asked> asked = std::vector<Asked>(kReaders);

  std::string table() const {
    std::string lines;
    for (int i = 0; i < kReaders; ++i) {
      lines += "\n  reader " + std::to_string(i) + ": " + results[i] + ", " +
               std::to_string(asked[i].write_locks) + " write locks asked, " +
               std::to_string(asked[i].header_locks) + " for a torn header, " +
               std::to_string(asked[i].reads) + " reads";
    }
    return lines;
  }
  int write_locks(int from = 0) const {
    int sum = 0;
    for (int i = from; i < kReaders; ++i) sum += asked[i].write_locks;
    return sum;
  }
};

// Eight readers, each a Spool of its own on a thread of its own, wait on one perch with nothing
// to read: idle (their waits run out), woken by a commit that leaves nothing pending (a message
// already delivered, committed by a thread of this process once they all wait, and looked at by
// every reader after that), then woken by a send from another process, which they all find.
// None asks for the write lock in any of it. Then one drains the message, asking for it (the
// count sees a write lock when one is taken), and the others' drains and takes, which find
// nothing, ask for none; nor do the drains of a spool never written to.
TEST(ManyReaders, WaitingAndDrainingNothingTakeNoWriteLock) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    const fs::path file = root / "p" / "spool.db";
    const LockCount count;
    std::vector<std::optional<spool::Spool>> readers(kReaders);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kReaders; ++i) workers.push_back(std::make_unique<Worker>());
    std::vector<std::thread::id> threads;
    for (const auto& w : workers) threads.push_back(w->id());

    // Runs `task` on every reader at once, and notes what each gave and asked for meanwhile.
    const auto on_all = [&](const std::function<std::string(int, spool::Spool&)>& task,
                            const std::function<void()>& meanwhile = {}) {
      Step step;
      std::vector<Asked> before;
      for (int i = 0; i < kReaders; ++i) before.push_back(count.of(threads[i]));
      std::vector<std::future<std::string>> results;
      for (int i = 0; i < kReaders; ++i) {
        results.push_back(workers[i]->post([&, i] { return task(i, *readers[i]); }));
      }
      if (meanwhile) meanwhile();
      for (int i = 0; i < kReaders; ++i) {
        step.results[i] = within_bound(results[i], "reader " + std::to_string(i));
        const Asked after = count.of(threads[i]);
        step.asked[i] = {after.write_locks - before[i].write_locks,
                         after.header_locks - before[i].header_locks,
                         after.reads - before[i].reads,
                         after.last_read,
                         after.last_write_release,
                         0};
      }
      return step;
    };

    for (int i = 0; i < kReaders; ++i) {
      auto opened = workers[i]->post([&, i] {
        readers[i].emplace(perch_test::ok(
            spool::Spool::open("p", root.path(), {.poll_for_changes = mode.poll_for_changes})));
      });
      within_bound(opened, "open " + std::to_string(i));
    }

    // A spool never written to: drains and takes hand out nothing, and waits run out.
    const Step empty = on_all([](int i, spool::Spool& reader) {
      return kDrains[i % 3].name + std::string(" ") + kDrains[i % 3].run(reader);
    });
    const Step idle = on_all([](int, spool::Spool& reader) {
      const auto start = std::chrono::steady_clock::now();
      const auto result = shown(reader.wait_pending(150ms));
      const bool early = std::chrono::steady_clock::now() - start < 150ms;
      return result + (early ? " (ended early)" : "");
    });
    for (int i = 0; i < kReaders; ++i) {
      EXPECT_EQ(empty.results[i], kDrains[i % 3].name + std::string(" nothing")) << empty.table();
      EXPECT_EQ(idle.results[i], "nothing") << idle.table();
    }
    EXPECT_EQ(empty.write_locks(), 0) << "drains that found nothing:" << empty.table();
    EXPECT_EQ(idle.write_locks(), 0) << "idle waits:" << idle.table();

    // Woken while they wait: first by a commit of nothing to read, then by the send.
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    std::string commit_failure;
    Asked committer;
    bool looked_after_commit = false;
    const Step woken = on_all(
        [&](int, spool::Spool& reader) {
          {
            const std::lock_guard lock(mutex);
            ++waiting;
          }
          changed.notify_all();
          // Longer than the wait for their looks below, so that its failure is its own.
          return shown(reader.wait_pending(2 * kBound));
        },
        [&] {
          std::unique_lock lock(mutex);
          if (!changed.wait_for(lock, kBound, [&] { return waiting == kReaders; })) {
            commit_failure = "the readers never all waited";
            return;
          }
          lock.unlock();
          try {
            perch_test::RawDb db(file);
            db.exec("PRAGMA busy_timeout = 20000");
            db.exec(
                "INSERT INTO messages (from_id, body, created_at, delivered) "
                "VALUES ('w', 'delivered already', 0, 1)");
          } catch (const std::exception& e) {
            commit_failure = e.what();
          }
          committer = count.of(std::this_thread::get_id());
          looked_after_commit = count.await_reads_after(threads, committer.last_write_release);
          const auto sent = perch_test::start_role("send", perch_test::utf8(root.path())).finish();
          if (sent.exit_code != 0) commit_failure += "the send: " + sent.summary();
        });
    EXPECT_EQ(commit_failure, "");
    EXPECT_GE(committer.write_locks, 1) << "the count missed the committing thread's write lock";
    EXPECT_TRUE(looked_after_commit)
        << "not every reader looked at the spool after a commit woke it:" << woken.table();
    for (int i = 0; i < kReaders; ++i) EXPECT_EQ(woken.results[i], "pending") << woken.table();
    EXPECT_EQ(woken.write_locks(), 0) << "woken waits:" << woken.table();

    // One drains the message, then the others find nothing.
    const Asked before_first = count.of(threads[0]);
    auto first = workers[0]->post([&] { return shown(readers[0]->drain_one()); });
    EXPECT_EQ(within_bound(first, "the first drain"), "__REPLY_TO__:w\nhello");
    EXPECT_GE(count.of(threads[0]).write_locks - before_first.write_locks, 1)
        << "the count missed the drain's write lock";
    const Step after = on_all([](int i, spool::Spool& reader) {
      if (i == 0) return std::string("skipped");
      return kDrains[i % 3].name + std::string(" ") + kDrains[i % 3].run(reader);
    });
    for (int i = 1; i < kReaders; ++i) {
      EXPECT_EQ(after.results[i], kDrains[i % 3].name + std::string(" nothing")) << after.table();
    }
    EXPECT_EQ(after.write_locks(1), 0) << "drains that found nothing:" << after.table();

    for (int i = 0; i < kReaders; ++i) {
      auto closed = workers[i]->post([&, i] { readers[i].reset(); });
      within_bound(closed, "close " + std::to_string(i));
    }
  }
}

}  // namespace
