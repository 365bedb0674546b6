// SPDX-License-Identifier: Apache-2.0
// The spool checks' fixture: a private spool root per check, gone when the check ends.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <perch/common/spool.hpp>
#include "common/spool_fixture.hpp"
#include "harness/assert.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"

namespace {

using common::spool::tests::insert_test_message;
using common::spool::tests::setup_test_perch;

TEST(SetupTestPerch, MakesAFreshRootWithThePerchDirectoryAndRemovesIt) {
  std::filesystem::path root;
  {
    const auto fixture = setup_test_perch();
    root = fixture.dir.path();
    EXPECT_EQ(fixture.perch, "test-perch");
    // Through a child's parent: Windows' temporary directory ends with a separator.
    EXPECT_EQ(root.parent_path(), (std::filesystem::temp_directory_path() / "x").parent_path());
    const std::string name = root.filename().string();
    EXPECT_EQ(name.size(), 10u);
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_TRUE(std::filesystem::is_directory(root / "test-perch"));
    const auto other = setup_test_perch();
    EXPECT_NE(other.dir.path(), root);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(SetupTestPerch, RootIsRemovedWhenTheCheckStopsHalfWay) {
  std::filesystem::path root;
  try {
    const auto fixture = setup_test_perch();
    root = fixture.dir.path();
    auto connection = common::spool::open_spool(fixture.perch, root).value();
    insert_test_message(connection, "a", "b");
    PERCH_ASSERT_EQ(1, 2);
  } catch (const harness::CheckFailure&) {
  }
  ASSERT_FALSE(root.empty());
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(SetupTestPerch, AnUnusableTemporaryDirectoryStopsTheCheck) {
  perch_test::set_env(perch_test::kTempDirVariable, "/nonexistent/perch-tmp");
  try {
    (void)setup_test_perch();
    FAIL() << "no stop";
  } catch (const harness::CheckFailure& stop) {
    EXPECT_THAT(stop.message,
                ::testing::StartsWith("an error was found where success was required: cannot make "
                                      "a scratch directory in /nonexistent/perch-tmp (from " +
                                      std::string(perch_test::kTempDirVariable) + "): "));
    EXPECT_TRUE(stop.environment);
  }
  perch_test::unset_env(perch_test::kTempDirVariable);
}

TEST(InsertTestMessage, WritesPendingRowsThatNeverExpireWithIncreasingIds) {
  const auto fixture = setup_test_perch();
  const auto before = common::spool::now_secs();
  {
    auto connection = common::spool::open_spool(fixture.perch, fixture.dir.path()).value();
    insert_test_message(connection, "a", "1");
    insert_test_message(connection, "b", "2");
    insert_test_message(connection, "", "");
  }
  perch_test::RawDb db(fixture.dir.path() / "test-perch" / "spool.db");
  const auto rows = db.rows(
      "SELECT id, from_id, body, ttl_seconds, delivered, created_at FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"1", "a", "1", "0", "0"}, {"2", "b", "2", "0", "0"}, {"3", "", "", "0", "0"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::vector(rows[i].begin(), rows[i].begin() + 5), expected[i]);
    EXPECT_GE(std::stoll(rows[i][5]), before);
  }
}

}  // namespace
