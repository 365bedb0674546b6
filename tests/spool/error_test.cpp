// SPDX-License-Identifier: Apache-2.0
// SpoolError as callers use it: printed with << and with fmt, and asked whether the engine was
// busy.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <perch/common/delivery.hpp>
#include <perch/common/spool_error.hpp>
#include <perch/common/spool_error_fmt.hpp>
#include "support/temp_dir.hpp"

namespace {

namespace spool = common::spool;

spool::DatabaseFailure failure(int primary, int extended) {
  spool::DatabaseFailure f;
  f.primary_code = primary;
  f.extended_code = extended;
  f.message = sqlite3_errstr(extended);
  return f;
}

TEST(SpoolErrorText, StreamsAndFmtGiveTheDescription) {
  const std::vector<spool::SpoolError> errors = {
      failure(SQLITE_BUSY, SQLITE_BUSY),
      spool::FileSystemFailure{std::make_error_code(std::errc::not_a_directory), "/srv/spool/f/p"},
      spool::InvalidPerchName{"../x", "the name holds a path separator"},
      spool::NoRow{},
  };
  for (const auto& error : errors) {
    const std::string described = error.describe();
    SCOPED_TRACE(described);
    ASSERT_FALSE(described.empty());
    std::ostringstream streamed;
    streamed << error << '|';
    EXPECT_EQ(streamed.str(), described + "|");
    EXPECT_EQ(fmt::format("{}", error), described);
    // The string specifiers apply to the whole description.
    EXPECT_EQ(fmt::format("[{:>200}]", error),
              "[" + std::string(200 - described.size(), ' ') + described + "]");
    EXPECT_EQ(fmt::format("{:.4}", error), described.substr(0, 4));
  }
}

TEST(SpoolErrorBusy, NamesTheEnginesBusyAndLockedOutcomesOnly) {
  struct Case {
    spool::SpoolError error;
    bool busy;
  };
  const std::vector<Case> cases = {
      {failure(SQLITE_BUSY, SQLITE_BUSY), true},
      {failure(SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT), true},
      {failure(SQLITE_BUSY, SQLITE_BUSY_RECOVERY), true},
      {failure(SQLITE_LOCKED, SQLITE_LOCKED), true},
      {failure(SQLITE_LOCKED, SQLITE_LOCKED_SHAREDCACHE), true},
      {failure(SQLITE_ERROR, SQLITE_ERROR), false},
      {failure(SQLITE_IOERR, SQLITE_IOERR_READ), false},
      {failure(SQLITE_CANTOPEN, SQLITE_CANTOPEN), false},
      {failure(SQLITE_FULL, SQLITE_FULL), false},
      // An interrupted commit is not a lock that could be waited for: the write may be in.
      {spool::OutcomeUnknown{failure(SQLITE_IOERR, SQLITE_IOERR_WRITE), {}}, false},
      {spool::NoRow{}, false},
      {spool::InvalidPerchName{"a/b", "separator"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.describe());
    EXPECT_EQ(c.error.is_busy(), c.busy);
  }
}

}  // namespace
