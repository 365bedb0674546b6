// SPDX-License-Identifier: Apache-2.0
// The write-lock probe a waiting reader asks in place of taking the lock: a write transaction of
// another connection is seen while it lasts, from this process or another, and readers are not
// taken for writers.
#include <string>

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

}  // namespace
