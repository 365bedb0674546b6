#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <perch/live/start.hpp>
#include "harness/assert.hpp"
#include "live/start_checks.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using live::start::relocate_log_file;
using perch_test::read_file;
using perch_test::tree_of;
using perch_test::write_file;

// Opaque bytes: a NUL and a byte that is no UTF-8 must survive the copy.
const std::string kLogBytes = "first line\n\0\xff second line\n"s;

TEST(RelocateLogFile, MissingOrEmptySourceCreatesNothing) {
  struct Case {
    std::string_view label;
    std::optional<std::string_view> source_bytes;  // none: no source at all
  };
  for (const Case& c : {Case{"missing source", std::nullopt}, Case{"0-byte source", ""sv}}) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    if (c.source_bytes) write_file(source, *c.source_bytes);

    relocate_log_file(source, tmp / "out" / "dst", "agent.log");

    EXPECT_FALSE(fs::exists(tmp / "out")) << "not even the destination directory";
    EXPECT_EQ(fs::exists(source), c.source_bytes.has_value());
    if (c.source_bytes) {
      EXPECT_EQ(fs::file_size(source), 0u);
    }
  }
}

TEST(RelocateLogFile, CopiesUnderTheGivenNameThenEmptiesTheSource) {
  struct Case {
    std::string_view label;
    fs::path dest_subdir;
    std::string_view file_name;
    std::optional<std::string_view> already_there;
  };
  const Case cases[] = {
      {"missing parents are created", "a/b/c", "agent.log", std::nullopt},
      {"a file at the destination is replaced", "dst", "agent.log",
       "an earlier copy, longer than the log that replaces it\n"sv},
      {"the copy takes the given name", "dst", "relocated-\xc3\xbc.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    write_file(source, kLogBytes);
    const fs::path dest_dir = tmp / c.dest_subdir;
    if (c.already_there) {
      fs::create_directories(dest_dir);
      write_file(dest_dir / c.file_name, *c.already_there);
    }

    relocate_log_file(source, dest_dir, c.file_name);

    EXPECT_EQ(tree_of(dest_dir), std::set<std::string>{std::string(c.file_name)});
    EXPECT_EQ(read_file(dest_dir / c.file_name), kLogBytes);
    ASSERT_TRUE(fs::is_regular_file(source)) << "the source goes on existing";
    EXPECT_EQ(fs::file_size(source), 0u);
  }
}

TEST(RelocateLogFile, SecondCallRightAfterLeavesTheFirstCopy) {
  const perch_test::TempDir tmp;
  const fs::path source = tmp / "agent.log";
  write_file(source, kLogBytes);

  relocate_log_file(source, tmp / "dst", "agent.log");
  relocate_log_file(source, tmp / "dst", "agent.log");

  EXPECT_EQ(read_file(tmp / "dst" / "agent.log"), kLogBytes);
  EXPECT_EQ(fs::file_size(source), 0u);
}

TEST(RelocateLogFile, FailedCopyLeavesTheSourceUntouched) {
  const perch_test::TempDir tmp;
  const fs::path source = tmp / "agent.log";
  write_file(source, kLogBytes);
  // A directory where the copy should go makes the copy fail.
  fs::create_directories(tmp / "dst" / "agent.log");
  write_file(tmp / "dst" / "agent.log" / "inner", "inner");

  relocate_log_file(source, tmp / "dst", "agent.log");

  EXPECT_EQ(read_file(source), kLogBytes);
  EXPECT_EQ(tree_of(tmp / "dst"), (std::set<std::string>{"agent.log/", "agent.log/inner"}));
}

TEST(RelocateLogFile, RefusesANameThatIsNotOnePlainComponent) {
  const perch_test::TempDir tmp;
  const std::string absolute = (tmp / "absolute.log").string();
  const std::string_view names[] = {
      "", ".", "..", "../escape.log", "a/b.log", "sub/", "/", absolute, "x\0y.log"sv, "\0"sv,
  };
  for (const std::string_view name : names) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    const fs::path source = tmp / "agent.log";
    write_file(source, kLogBytes);

    relocate_log_file(source, tmp / "dst", name);

    EXPECT_EQ(tree_of(tmp.path()), std::set<std::string>{"agent.log"}) << "nothing created";
    EXPECT_EQ(read_file(source), kLogBytes);
  }
}

TEST(RelocateLogFile, DoesNotWriteThroughALinkAtTheDestination) {
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "link to an existing file" : "dangling link");
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    write_file(source, kLogBytes);
    const fs::path outside = tmp / "outside.txt";
    if (target_exists) write_file(outside, "keep");
    fs::create_directories(tmp / "dst");
    fs::create_symlink(outside, tmp / "dst" / "agent.log");

    relocate_log_file(source, tmp / "dst", "agent.log");

    EXPECT_TRUE(fs::is_symlink(tmp / "dst" / "agent.log"));
    EXPECT_EQ(fs::exists(outside), target_exists);
    if (target_exists) {
      EXPECT_EQ(read_file(outside), "keep");
    }
    EXPECT_EQ(read_file(source), kLogBytes);
  }
}

TEST(RelocateLogFile, DoesNotTruncateThroughALinkAtTheSource) {
  const perch_test::TempDir tmp;
  const fs::path outside = tmp / "outside.log";
  write_file(outside, kLogBytes);
  const fs::path source = tmp / "agent.log";
  fs::create_symlink(outside, source);

  relocate_log_file(source, tmp / "dst", "agent.log");

  EXPECT_EQ(read_file(outside), kLogBytes);
  EXPECT_TRUE(fs::is_symlink(source));
  EXPECT_FALSE(fs::exists(tmp / "dst"));
}

// --- The check directories and the two relocation checks.

std::string pid_marker() { return "-" + std::to_string(::getpid()) + "-"; }

// Check directories of this process still present in the temporary directory.
std::vector<fs::path> leftover_check_dirs() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("trel_test_relocate_") && name.find(pid_marker()) != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST(RelocateTestDir, GivesAFreshPrivateDirectoryUniqueToTheCall) {
  const live::start::tests::CheckDir first(live::start::tests::relocate_test_dir("src"));
  const live::start::tests::CheckDir second(live::start::tests::relocate_test_dir("src"));

  EXPECT_NE(first.path(), second.path());
  for (const fs::path& dir : {first.path(), second.path()}) {
    EXPECT_EQ(dir.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(dir.filename().string().starts_with("trel_test_relocate_src" + pid_marker()))
        << dir;
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
  }
}

TEST(RelocateTestDir, IsRemovedWithItsContentAlsoWhenTheCheckStops) {
  fs::path kept;
  try {
    const live::start::tests::CheckDir dir(live::start::tests::relocate_test_dir("dst"));
    kept = dir.path();
    write_file(dir.path() / "agent.log", kLogBytes);
    harness::fail("stopped half-way");
  } catch (const harness::CheckFailure&) {
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_FALSE(fs::exists(kept));
}

TEST(RelocateTestDir, StopsTheCheckWithThePlatformErrorWhenItCannotCreate) {
  const perch_test::TempDir tmp;
  write_file(tmp / "not-a-dir", "x");
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", (tmp / "not-a-dir").c_str(), 1);

  std::string message;
  try {
    static_cast<void>(live::start::tests::relocate_test_dir("src"));
  } catch (const harness::CheckFailure& stop) {
    message = stop.message;
  }

  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(message.starts_with("an error was found where success was required: ")) << message;
  EXPECT_NE(message.find(std::make_error_code(std::errc::not_a_directory).message()),
            std::string::npos)
      << message;
}

TEST(RelocationChecks, PassTwiceAtTheSameTimeAndLeaveNothingBehind) {
  constexpr int kRounds = 25;
  std::latch start(2);
  std::optional<std::string> failures[2];
  const auto run = [&](std::optional<std::string>& failure) {
    start.arrive_and_wait();
    try {
      for (int round = 0; round < kRounds; ++round) {
        live::start::tests::test_relocate_log_file();
        live::start::tests::test_relocate_log_file_missing_source();
      }
    } catch (const harness::CheckFailure& stop) {
      failure = stop.message;
    }
  };
  std::thread one(run, std::ref(failures[0]));
  std::thread two(run, std::ref(failures[1]));
  one.join();
  two.join();

  EXPECT_EQ(failures[0], std::nullopt);
  EXPECT_EQ(failures[1], std::nullopt);
  EXPECT_EQ(leftover_check_dirs(), std::vector<fs::path>{});
}

}  // namespace
