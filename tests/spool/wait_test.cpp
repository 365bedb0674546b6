// SPDX-License-Identifier: Apache-2.0
// Waiting for a message: woken by commits from other threads and processes, a message already
// there, the timeout and the wake descriptor, the log truncated, deleted and recreated, and the
// change counter forced on in place of the file watch. Every wait is bounded by its timeout.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/spool_handle.hpp>
#include "common/change_watch.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using perch_test::RawDb;
using perch_test::TempDir;

// Long enough never to be reached when the wake works; a missed wake shows as a false.
constexpr auto kBound = 20s;

struct Mode {
  const char* name;
  bool poll_for_changes;
};
constexpr Mode kModes[] = {{"file watch", false}, {"change counter", true}};

spool::Spool open_or_throw(const fs::path& root, const Mode& mode,
                           spool::SpoolOptions options = {}) {
  options.poll_for_changes = mode.poll_for_changes;
  auto opened = spool::Spool::open("p", root, options);
  if (!opened) throw std::runtime_error(opened.error().describe());
  return std::move(*opened);
}

std::string shown(const std::expected<bool, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  return *result ? "pending" : "nothing";
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  void signal() const {
    if (::write(fds_[1], "x", 1) != 1) throw std::runtime_error("pipe write");
  }
  // Blocks until the other end writes a byte or closes; true for a byte.
  bool await() const {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1;
  }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs `body` in a child process that exits 0 when it returns and 1 when it throws.
pid_t in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int code = 0;
    try {
      body();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void send_or_throw(spool::Spool& writer, const std::string& body) {
  if (!writer.send("w", body)) throw std::runtime_error("send failed");
}

// The reader waits while a writer in another thread or process sends once it is told to; the
// writer has its spool open before, so only the send itself falls into the wait.
TEST(WaitPending, WokenByACommitInAnotherThreadOrProcess) {
  for (const Mode& mode : kModes) {
    for (const bool process : {false, true}) {
      SCOPED_TRACE(std::string(mode.name) + (process ? ", process" : ", thread"));
      const TempDir root;
      auto reader = open_or_throw(root.path(), mode);
      ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
      Pipe go;
      const auto writer_body = [&] {
        auto writer = open_or_throw(root.path(), mode);
        if (!go.await()) throw std::runtime_error("not told to send");
        send_or_throw(writer, "hello");
      };
      std::optional<std::thread> thread;
      pid_t child = -1;
      if (process) {
        child = in_child(writer_body);
      } else {
        thread.emplace(writer_body);
      }
      go.signal();
      EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
      if (thread) thread->join();
      if (child > 0) {
        EXPECT_EQ(exit_code(child), 0);
      }
      auto taken = reader.drain_one();
      ASSERT_TRUE(taken);
      EXPECT_EQ(taken->value_or("none"), "__REPLY_TO__:w\nhello");
      EXPECT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    }
  }
}

// A message already there, sent by this Spool, another one or another process before the call,
// is found at once, whatever the timeout; the wait's own look is what finds it.
TEST(WaitPending, AMessageSentBeforeTheWaitIsFoundAtOnce) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto reader = open_or_throw(root.path(), mode);
    // The watch made by a first wait, then a commit between that wait and the next.
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    {
      auto other = open_or_throw(root.path(), mode);
      send_or_throw(other, "a");
    }
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "pending");
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
    ASSERT_TRUE(reader.drain_one());
    const pid_t child = in_child([&] {
      auto writer = open_or_throw(root.path(), mode);
      send_or_throw(writer, "from a process");
    });
    ASSERT_EQ(exit_code(child), 0);
    EXPECT_EQ(shown(reader.wait_pending(0ms)), "pending");
    ASSERT_TRUE(reader.drain_one());
    send_or_throw(reader, "own");
    EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
  }
}

// Nothing pending (an empty spool, or only delivered and expired messages): false once the
// timeout has passed and not before; a zero or negative timeout only looks. A readable wake
// descriptor, or one whose writer is gone, ends the wait at once with false.
TEST(WaitPending, TimeoutAndWakeDescriptor) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto reader = open_or_throw(root.path(), mode);
    send_or_throw(reader, "delivered");
    ASSERT_TRUE(reader.drain_one());
    ASSERT_TRUE(reader.send("w", "expired", 1));
    {
      RawDb raw(root / "p" / "spool.db");
      raw.exec("UPDATE messages SET created_at = 1000 WHERE body = 'expired'");
    }
    for (const auto timeout : {0ms, -5ms, 60ms}) {
      SCOPED_TRACE(timeout.count());
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(shown(reader.wait_pending(timeout)), "nothing");
      EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
    }
    Pipe wake;
    wake.signal();
    EXPECT_EQ(shown(reader.wait_pending(kBound, wake.read_end())), "nothing");
    Pipe hung_up;
    hung_up.close_write();
    EXPECT_EQ(shown(reader.wait_pending(kBound, hung_up.read_end())), "nothing");
    // The wake descriptor does not hide a message that is there.
    send_or_throw(reader, "there");
    EXPECT_EQ(shown(reader.wait_pending(kBound, wake.read_end())), "pending");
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
      Pipe go;
      const pid_t child = in_child([&] {
        if (!go.await()) throw std::runtime_error("not told to send");
        {
          auto writer = open_or_throw(root.path(), mode);
          send_or_throw(writer, "round " + std::to_string(round));
        }
        // Waits out the reader's look, which may be running as the reader wakes.
        RawDb raw(root / "p" / "spool.db");
        raw.exec("PRAGMA busy_timeout = 10000");
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      });
      go.signal();
      EXPECT_EQ(shown(reader.wait_pending(kBound)), "pending");
      ASSERT_EQ(exit_code(child), 0);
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
  const std::vector<Case> cases = {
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
      {"index written", [&] { write("spool.db-shm", false); }, false},
      {"another file", [&] { write("notes", false); }, false},
      {"a longer name", [&] { write("spool.db-walx", false); }, false},
  };
  auto watch = spool::ChangeWatch::open(dir.path(), "spool.db");
  ASSERT_TRUE(watch) << watch.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(watch->arm());
    c.change();
    const auto outcome = watch->wait(c.wakes ? kBound : 50ms, -1);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, c.wakes ? spool::WaitOutcome::changed : spool::WaitOutcome::timed_out);
  }
  // What changed before arm() is forgotten.
  write("spool.db-wal", true);
  ASSERT_TRUE(watch->arm());
  EXPECT_EQ(watch->wait(50ms, -1), spool::WaitOutcome::timed_out);
  // A directory that goes away wakes the wait; nothing would come on it again.
  fs::remove_all(dir.path());
  EXPECT_EQ(watch->wait(kBound, -1), spool::WaitOutcome::changed);
  EXPECT_EQ(watch->wait(kBound, -1), spool::WaitOutcome::changed);
}

// The spool removed while the reader waits: the wait ends with the error every other operation
// gives, rather than waiting on a directory nobody writes to.
TEST(WaitPending, SpoolRemovedWhileWaiting) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    const TempDir root;
    auto reader = open_or_throw(root.path(), mode);
    ASSERT_EQ(shown(reader.wait_pending(0ms)), "nothing");
    Pipe waiting;
    std::thread remover([&] {
      if (waiting.await()) fs::remove_all(root / "p");
    });
    waiting.signal();
    const auto result = reader.wait_pending(kBound);
    remover.join();
    ASSERT_FALSE(result) << shown(result);
    EXPECT_NE(result.error().get_if<spool::SpoolReplaced>(), nullptr) << shown(result);
  }
}

}  // namespace
