// SPDX-License-Identifier: Apache-2.0
// The write-lock probe a waiting reader asks in place of taking the lock: a write transaction of
// another connection is seen while it lasts, from this process or another, and readers are not
// taken for writers. And the lane: a writer that has waited long goes before one that came later.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <perch/common/spool_handle.hpp>
#include "common/write_lock.hpp"
#include "support/expected.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;
using perch_test::RawDb;
using perch_test::TempDir;

std::string shown(const spool::WriterSeen& seen) {
  switch (seen.writer) {
    case spool::Writer::none:
      return "none";
    case spool::Writer::writing:
      return "writing";
    case spool::Writer::unknown:
      return "unknown";
  }
  return "?";
}

TEST(WriteLockProbe, SeesAWriteTransactionOnlyWhileItLasts) {
  const TempDir root;
  // The reader's own connection, as a waiting Spool has it open.
  auto reader = perch_test::ok(spool::Spool::open("p", root.path()));
  const auto file = reader.file();
  spool::WriteLockProbe probe(file);
  EXPECT_EQ(shown(probe.ask()), "none");

  RawDb other(file);
  other.exec("BEGIN; SELECT COUNT(*) FROM messages");
  EXPECT_EQ(shown(probe.ask()), "none") << "a read transaction is no writer";
  other.exec("COMMIT");

  other.exec("BEGIN IMMEDIATE");
  const auto seen = probe.ask();
  EXPECT_EQ(shown(seen), "writing");
#if defined(__linux__)
  // The table names the holding process: this one, whose other connection holds it.
  EXPECT_EQ(seen.holder, perch_test::process_id());
#endif
  other.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'b', 0)");
  EXPECT_EQ(shown(probe.ask()), "writing");
  other.exec("COMMIT");
  EXPECT_EQ(shown(probe.ask()), "none");

  // Nor is the reader's own write taken for another's once it is over.
  ASSERT_TRUE(reader.send("r", "own"));
  EXPECT_EQ(shown(probe.ask()), "none");
}

TEST(WriteLockProbe, WithoutTheLogsIndexItCannotTell) {
  const TempDir root;
  spool::WriteLockProbe probe(root.path() / "nowhere" / "spool.db");
  EXPECT_EQ(shown(probe.ask()), "unknown");
}

// A send that has waited long for the write lock claims the lane; a send that comes after it
// waits for it, even while the lock is free for a moment, so the first one's message is stored
// first. Without the lane the later send, trying more often in its first milliseconds, would
// mostly win.
TEST(WriteLane, AWriterThatWaitedLongGoesFirst) {
  if (perch_test::kWindows) GTEST_SKIP() << "Windows has no flock, and so no lane";
#if !defined(_WIN32)
  using namespace std::chrono_literals;
  const TempDir root;
  auto first = perch_test::ok(spool::Spool::open("p", root.path()));
  auto later = perch_test::ok(spool::Spool::open("p", root.path()));
  RawDb holder(first.file());
  holder.exec("BEGIN IMMEDIATE");

  auto first_send = std::async(std::launch::async, [&] { return first.send("first", "1"); });
  // The lane is a flock on the perch's directory: taken once the first send has waited a while.
  const int dir = ::open(first.file().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const auto bound = std::chrono::steady_clock::now() + 20s;
  bool claimed = false;
  while (!claimed && std::chrono::steady_clock::now() < bound) {
    if (::flock(dir, LOCK_SH | LOCK_NB) == 0) {
      (void)::flock(dir, LOCK_UN);
      std::this_thread::yield();
    } else {
      claimed = true;
    }
  }
  ::close(dir);
  ASSERT_TRUE(claimed) << "the waiting send never claimed the lane in 20 s";

  auto later_send = std::async(std::launch::async, [&] { return later.send("later", "2"); });
  holder.exec("COMMIT");
  const auto first_id = first_send.get();
  const auto later_id = later_send.get();
  ASSERT_TRUE(first_id) << first_id.error().describe();
  ASSERT_TRUE(later_id) << later_id.error().describe();
  EXPECT_LT(*first_id, *later_id) << "the send that came later was stored first";
#endif
}

// Anyone who may read the perch's directory can hold its flock. A writer lets such a holder go
// first for a moment only: with a busy timeout of a minute, the send is still done long before
// it, while the flock is held all along.
TEST(WriteLane, AFlockHeldByAnyoneElseDelaysAWriterOnlyBriefly) {
  if (perch_test::kWindows) GTEST_SKIP() << "Windows has no flock, and so no lane";
#if !defined(_WIN32)
  using namespace std::chrono_literals;
  const TempDir root;
  auto writer = perch_test::ok(spool::Spool::open("p", root.path(), {.busy_timeout = 60s}));
  const int dir = ::open(writer.file().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
  auto sent = std::async(std::launch::async, [&] { return writer.send("w", "body"); });
  const bool done = sent.wait_for(20s) == std::future_status::ready;
  ::close(dir);
  ASSERT_TRUE(done) << "the send waited for a flock held by someone else for 20 s";
  const auto id = sent.get();
  EXPECT_TRUE(id) << id.error().describe();
#endif
}

}  // namespace
