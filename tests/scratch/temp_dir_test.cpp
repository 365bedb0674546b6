// SPDX-License-Identifier: Apache-2.0
// The scratch directory owner: fresh private directories, and nothing left once the owner goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "scratch/temp_dir.hpp"
#include "support/platform.hpp"

namespace {

namespace fs = std::filesystem;
using scratch::TempDir;
using ::testing::HasSubstr;

// Sets TMPDIR for the life of the value and puts back what was there.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const fs::path& value) {
    if (const char* old = std::getenv(perch_test::kTempDirVariable)) saved_ = old;
    perch_test::set_env(perch_test::kTempDirVariable, perch_test::utf8(value));
  }
  ~TmpdirOverride() {
    if (saved_) {
      perch_test::set_env(perch_test::kTempDirVariable, *saved_);
    } else {
      perch_test::unset_env(perch_test::kTempDirVariable);
    }
  }
  TmpdirOverride(const TmpdirOverride&) = delete;
  TmpdirOverride& operator=(const TmpdirOverride&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(TempDir, CreatesAFreshPrivateDirectoryNamedByPrefixUnderTheParent) {
  const TempDir parent;
  struct Case {
    std::string prefix;
    fs::path parent;  // empty: the system temporary directory
    fs::path expected_parent;
  };
  const Case cases[] = {
      // Through a child's parent: Windows' temporary directory ends with a separator.
      {".tmp", {}, (fs::temp_directory_path() / "x").parent_path()},
      {"perch-bench-", parent.path(), parent.path()},
      {"", parent.path(), parent.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto first = TempDir::create(c.prefix, c.parent);
    auto second = TempDir::create(c.prefix, c.parent);
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_TRUE(second) << second.error().describe();
    EXPECT_NE(first->path(), second->path());
    for (const TempDir* dir : {&*first, &*second}) {
      EXPECT_EQ(dir->path().parent_path(), c.expected_parent);
      const std::string name = dir->path().filename().string();
      EXPECT_EQ(name.size(), c.prefix.size() + 6) << name;
      EXPECT_TRUE(name.starts_with(c.prefix)) << name;
      ASSERT_TRUE(fs::is_directory(dir->path()));
      EXPECT_TRUE(fs::is_empty(dir->path()));
      // On Windows the user's temporary directory keeps it private (its ACL); there are no
      // permission bits to check.
      if (!perch_test::kWindows) {
        EXPECT_EQ(fs::status(dir->path()).permissions(), fs::perms::owner_all);
      }
    }
  }
}

// On Windows without the link (perch_test::kNoLinksOnWindows): the removal of the rest holds.
TEST(TempDir, IsRemovedWithItsContentButNotWhatItsLinksPointAt) {
  const TempDir outside;
  std::ofstream(outside / "kept") << "kept";
  fs::path removed;
  {
    const auto dir = TempDir::create("t-", outside.path());
    ASSERT_TRUE(dir);
    removed = dir->path();
    fs::create_directories(*dir / "a" / "b");
    std::ofstream(*dir / "a" / "b" / "file") << "bytes";
    if (!perch_test::kWindows) fs::create_directory_symlink(outside.path(), *dir / "link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
  EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(outside.path()), {}}),
            std::set<fs::path>{outside / "kept"});
}

TEST(TempDir, MovingHandsOverTheDirectory) {
  auto made = TempDir::create();
  ASSERT_TRUE(made);
  const fs::path first = made->path();

  TempDir moved(std::move(*made));
  EXPECT_TRUE(made->path().empty());
  EXPECT_EQ(moved.path(), first);
  { TempDir gone = std::move(*made); }  // an empty owner removes nothing
  EXPECT_TRUE(fs::is_directory(first));

  TempDir other;
  const fs::path second = other.path();
  other = std::move(moved);  // the directory `other` owned goes now
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(other.path(), first);
  EXPECT_TRUE(fs::is_directory(first));
}

TEST(TempDir, FailuresAreErrorsThatNameThePlaceAndCreateNothing) {
  const TempDir parent;
  std::ofstream(parent / "file") << "x";
  struct Case {
    std::string label;
    std::string prefix;
    fs::path parent;
    std::errc expected;
    std::string described;  // empty: the prefix's refusal
  };
  const std::string missing = perch_test::utf8(parent / "missing");
  const std::string file = perch_test::utf8(parent / "file");
  const Case cases[] = {
      {"missing parent", "p-", parent / "missing", std::errc::no_such_file_or_directory,
       "cannot make a scratch directory in " + missing + ": " +
           std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {"parent is a file", "p-", parent / "file", std::errc::not_a_directory,
       "cannot make a scratch directory in " + file + ": " +
           std::make_error_code(std::errc::not_a_directory).message()},
      {"prefix with a separator", "../p-", parent.path(), std::errc::invalid_argument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto made = TempDir::create(c.prefix, c.parent);
    ASSERT_FALSE(made) << made->path();
    EXPECT_EQ(made.error().code, std::make_error_code(c.expected)) << made.error().describe();
    // A place that fails is the environment's; a prefix that cannot be used is the caller's.
    EXPECT_EQ(made.error().from_environment(), !c.described.empty());
    if (!c.described.empty()) {
      EXPECT_EQ(made.error().describe(), c.described);
    }
    EXPECT_EQ(made.error().bad_prefix, c.described.empty());
  }
  EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(parent.path()), {}}),
            std::set<fs::path>{parent / "file"});
}

TEST(TempDir, TheTestsFormFollowsTmpdirAndThrowsWhenItCannotCreate) {
  const TempDir parent;
  std::ofstream(parent / "file") << "x";
  {
    const TmpdirOverride tmpdir(parent.path());
    const TempDir dir;
    EXPECT_EQ(dir.path().parent_path(), parent.path());
    EXPECT_TRUE(dir.path().filename().string().starts_with("perch-test-")) << dir.path();
    const auto made = TempDir::create();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->path().parent_path(), parent.path());
  }
  const TmpdirOverride tmpdir(parent / "file");
  try {
    const TempDir dir;
    ADD_FAILURE() << "no throw; made " << dir.path();
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::not_a_directory)) << error.what();
    EXPECT_THAT(error.what(), HasSubstr("cannot make a scratch directory in " +
                                        perch_test::utf8(parent / "file") + " (from " +
                                        perch_test::kTempDirVariable + ")"));
  }
  const auto made = TempDir::create();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, std::make_error_code(std::errc::not_a_directory));
}

// An empty TMPDIR is read as unset, the shell's tools' reading, not as the working directory.
TEST(TempDir, AnEmptyTmpdirIsTheDefault) {
  if (perch_test::kWindows) {
    GTEST_SKIP() << "Windows' variables cannot be empty: setting one empty removes it";
  }
  for (const bool set_empty : {true, false}) {
    SCOPED_TRACE(set_empty ? "TMPDIR empty" : "TMPDIR unset");
    const TmpdirOverride tmpdir("");
    if (!set_empty) perch_test::unset_env("TMPDIR");
    const auto made = TempDir::create();
    ASSERT_TRUE(made) << made.error().describe();
    EXPECT_EQ(made->path().parent_path(), fs::path("/tmp"));
  }
}

}  // namespace
