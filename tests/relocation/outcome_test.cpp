// SPDX-License-Identifier: Apache-2.0
// What relocate_log_file_reporting says it did, and the roads it takes that the quiet form shares:
// holes kept, stale temporary copies cleared, the destination replaced in place where the
// directory takes no new file, and a source that may not be emptied.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <perch/live/start.hpp>
#include "relocation/relocation_files.hpp"
#include "support/files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using live::start::relocate_log_file_reporting;
using live::start::RelocationOutcome;
using live::start::RelocationReport;
using namespace relocation_test;

const std::string kLog = "first line\n\0\xff second line\n"s;

std::string shown(const RelocationReport& report) {
  return std::string(live::start::describe(report.outcome)) + ", " +
         std::to_string(report.bytes_copied) +
         " bytes, error: " + (report.error ? report.error.message() : "none");
}

TEST(RelocationReport, SaysWhatWasDoneOrWhyNot) {
  struct Case {
    std::string_view label;
    // Plants what the case needs under the test's root, given the source's path; returns the
    // destination directory.
    std::function<fs::path(const fs::path& root, const fs::path& source)> plant;
    std::string file_name;
    RelocationOutcome outcome;
    bool error;            // a system error comes with it
    bool source_whole;     // otherwise emptied
    bool dest_dir_exists;  // afterwards
  };
  const auto write_log = [](const fs::path&, const fs::path& source) { write_file(source, kLog); };
  const std::vector<Case> cases = {
    {"relocated",
     [&](const fs::path& root, const fs::path& source) {
       write_log(root, source);
       return root / "a" / "b";
     },
     "agent.log", RelocationOutcome::kRelocated, false, false, true},
    {"source missing", [](const fs::path& root, const fs::path&) { return root / "dst"; },
     "agent.log", RelocationOutcome::kSourceMissing, false, false, false},
    {"source of 0 bytes",
     [](const fs::path& root, const fs::path& source) {
       write_file(source, "");
       return root / "dst";
     },
     "agent.log", RelocationOutcome::kSourceEmpty, false, false, false},
    {"a file name that is no plain component",
     [&](const fs::path& root, const fs::path& source) {
       write_log(root, source);
       return root / "dst";
     },
     "a/b.log", RelocationOutcome::kInvalidFileName, false, true, false},
    {"a destination directory under a plain file",
     [&](const fs::path& root, const fs::path& source) {
       write_log(root, source);
       write_file(root / "plain", "x");
       return root / "plain" / "dst";
     },
     "agent.log", RelocationOutcome::kDirectoryFailed, true, true, false},
    {"a directory at the destination",
     [&](const fs::path& root, const fs::path& source) {
       write_log(root, source);
       fs::create_directories(root / "dst" / "agent.log");
       return root / "dst";
     },
     "agent.log", RelocationOutcome::kDestinationRefused, false, true, true},
    {"the source itself at the destination",
     [&](const fs::path& root, const fs::path& source) {
       write_log(root, source);
       return root;
     },
     "agent.log", RelocationOutcome::kDestinationRefused, false, true, true},
#if !defined(_WIN32)
    {"a FIFO at the source (never opened so that it blocks)",
     [](const fs::path& root, const fs::path& source) {
       if (::mkfifo(source.c_str(), 0600) != 0) throw std::runtime_error(std::strerror(errno));
       return root / "dst";
     },
     "agent.log", RelocationOutcome::kSourceNotRegular, false, false, false},
    {"a link at the source",
     [&](const fs::path& root, const fs::path& source) {
       write_log(root, root / "target.log");
       fs::create_symlink(root / "target.log", source);
       return root / "dst";
     },
     "agent.log", RelocationOutcome::kSourceNotRegular, false, false, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    const fs::path dest_dir = c.plant(tmp.path(), source);

    const RelocationReport report = relocate_log_file_reporting(source, dest_dir, c.file_name);

    EXPECT_EQ(report.outcome, c.outcome) << shown(report);
    EXPECT_EQ(static_cast<bool>(report.error), c.error) << shown(report);
    const bool relocated = c.outcome == RelocationOutcome::kRelocated;
    EXPECT_EQ(report.bytes_copied, relocated ? kLog.size() : 0u) << shown(report);
    if (relocated) {
      EXPECT_EQ(read_file(dest_dir / c.file_name), kLog);
      EXPECT_EQ(tree_of(dest_dir), std::set<std::string>{c.file_name});
    }
    if (c.source_whole) {
      EXPECT_EQ(read_file(source), kLog);
    } else if (fs::is_regular_file(fs::symlink_status(source))) {
      EXPECT_EQ(fs::file_size(source), 0u);
    }
    EXPECT_EQ(fs::exists(dest_dir), c.dest_dir_exists);
  }
}

TEST(RelocationReport, EveryOutcomeHasItsOwnDescription) {
  std::set<std::string_view> seen;
  for (int i = 0; i <= static_cast<int>(RelocationOutcome::kNotEmptied); ++i) {
    const std::string_view text = live::start::describe(static_cast<RelocationOutcome>(i));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

#if defined(_WIN32)
TEST(RelocationReport, AnotherRelocationOfTheSameSourceUnderWayMakesItGiveUp) {
  GTEST_SKIP() << "held here with flock, which Windows lacks; the threads of "
                  "ConcurrentRelocation hold it there";
}
#else
TEST(RelocationReport, AnotherRelocationOfTheSameSourceUnderWayMakesItGiveUp) {
  const perch_test::TempDir tmp;
  const fs::path source = tmp / "agent.log";
  write_file(source, kLog);
  // What a relocation under way holds: its own open of the source, locked.
  const int held = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(held, LOCK_EX), 0) << std::strerror(errno);

  const RelocationReport busy = relocate_log_file_reporting(source, tmp / "dst", "agent.log");
  ::close(held);
  const RelocationReport after = relocate_log_file_reporting(source, tmp / "dst", "agent.log");

  EXPECT_EQ(busy.outcome, RelocationOutcome::kSourceBusy) << shown(busy);
  EXPECT_EQ(after.outcome, RelocationOutcome::kRelocated) << shown(after);
  EXPECT_EQ(read_file(tmp / "dst" / "agent.log"), kLog);
}
#endif

// --- Holes.

#if defined(_WIN32)
TEST(RelocateLogFile, ASparseLogIsCopiedWithItsHoles) {
  GTEST_SKIP() << "the copy is written whole on Windows, which tells no holes to a plain read";
}
#else
blkcnt_t allocated_bytes(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

TEST(RelocateLogFile, ASparseLogIsCopiedWithItsHoles) {
  constexpr off_t kApparent = off_t{1} << 30;  // 1 GiB
  constexpr off_t kRoom = off_t{1} << 20;      // what the few KiB of data may take up
  const perch_test::TempDir tmp;
  const fs::path source = tmp / "agent.log";
  // Data at the start, in the middle and at the very end, holes between.
  const std::vector<std::pair<off_t, std::string> > pieces = {
      {0, "the start\n"},
      {kApparent / 2 + 12345, std::string(5000, 'm')},
      {kApparent - 4, "end\n"}};
  {
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (const auto& [at, bytes] : pieces) {
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
  }
  if (allocated_bytes(source) > kRoom) GTEST_SKIP() << "this file system keeps no holes";

  const RelocationReport report = relocate_log_file_reporting(source, tmp / "dst", "agent.log");

  ASSERT_EQ(report.outcome, RelocationOutcome::kRelocated) << shown(report);
  EXPECT_EQ(report.bytes_copied, static_cast<std::uint64_t>(kApparent));
  const fs::path copy = tmp / "dst" / "agent.log";
  ASSERT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(kApparent));
  EXPECT_LE(allocated_bytes(copy), kRoom) << "the holes were written out";
  // Byte for byte: the pieces where they were, zeros everywhere else.
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<char> buffer(std::size_t{1} << 20);
  std::vector<char> expected(buffer.size());
  off_t mismatch = -1;
  for (off_t at = 0; at < kApparent && mismatch < 0; at += static_cast<off_t>(buffer.size())) {
    std::fill(expected.begin(), expected.end(), '\0');
    for (const auto& [piece_at, bytes] : pieces) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const off_t pos = piece_at + static_cast<off_t>(i);
        if (pos >= at && pos < at + static_cast<off_t>(buffer.size())) {
          expected[static_cast<std::size_t>(pos - at)] = bytes[i];
        }
      }
    }
    if (::pread(fd, buffer.data(), buffer.size(), at) != static_cast<ssize_t>(buffer.size()) ||
        buffer != expected) {
      mismatch = at;
    }
  }
  ::close(fd);
  EXPECT_EQ(mismatch, -1) << "the copy differs in the MiB at this offset";
  EXPECT_EQ(fs::file_size(source), 0u);
}
#endif

// --- Temporary copies that relocations which died left behind.

#if defined(_WIN32)
TEST(RelocateLogFile, RemovesStaleTemporaryCopiesButNoneInUse) {
  // A copy in use is open without sharing there; one not written for a minute is stale.
  const perch_test::TempDir tmp;
  write_file(tmp / "agent.log", kLog);
  fs::create_directory(tmp / "dst");
  write_file(tmp / "dst" / ".relocating-aaaaaaaaaaaa", "stale");
  fs::last_write_time(tmp / "dst" / ".relocating-aaaaaaaaaaaa",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(tmp / "dst" / ".relocating-bbbbbbbbbbbb", "written a moment ago");
  write_file(tmp / "dst" / ".relocating-other", "not a name of ours");

  const RelocationReport report =
      relocate_log_file_reporting(tmp / "agent.log", tmp / "dst", "a.log");

  EXPECT_EQ(report.outcome, RelocationOutcome::kRelocated) << shown(report);
  EXPECT_EQ(tree_of(tmp / "dst"),
            (std::set<std::string>{".relocating-bbbbbbbbbbbb", ".relocating-other", "a.log"}));
}
#else
TEST(RelocateLogFile, RemovesStaleTemporaryCopiesButNoneInUse) {
  const perch_test::TempDir tmp;
  write_file(tmp / "agent.log", kLog);
  const fs::path dst = tmp / "dst";
  fs::create_directory(dst);
  write_file(dst / ".relocating-aaaaaaaaaaaa", "left by a relocation that died");
  write_file(dst / ".relocating-bbbbbbbbbbbb", "being written by a relocation under way");
  write_file(dst / ".relocating-other", "not a name of ours");
  write_file(dst / "agent.log.relocating-cccccccccccc", "nor this");
  fs::create_directory(dst / ".relocating-dddddddddddd");
  // A relocation under way holds its copy locked.
  const int in_use = ::open((dst / ".relocating-bbbbbbbbbbbb").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in_use, 0);
  ASSERT_EQ(::flock(in_use, LOCK_EX), 0) << std::strerror(errno);

  const RelocationReport report = relocate_log_file_reporting(tmp / "agent.log", dst, "a.log");
  ::close(in_use);

  EXPECT_EQ(report.outcome, RelocationOutcome::kRelocated) << shown(report);
  EXPECT_EQ(tree_of(dst), (std::set<std::string>{".relocating-bbbbbbbbbbbb",
                                                 ".relocating-dddddddddddd/", ".relocating-other",
                                                 "a.log", "agent.log.relocating-cccccccccccc"}));
}
#endif

// --- A directory that takes no new file, and a source that may not be emptied.

#if defined(_WIN32)
TEST(RelocateLogFile, WhereTheDirectoryTakesNoNewFileTheDestinationIsReplacedInPlace) {
  GTEST_SKIP() << perch_test::kNoPermissionBitsOnWindows;
}
#else
// Who the relocation runs as in these tests: "nobody" when we are root (for whom permission bits
// do not hold), else ourselves.
struct Runner {
  uid_t uid;
  gid_t gid;
  bool switch_to = false;
};
Runner runner() {
  const perch_test::User user = perch_test::unprivileged_user();
  return {user.uid, user.gid, ::geteuid() == 0};
}

void own(const fs::path& path, const Runner& as, mode_t mode) {
  if (as.switch_to && ::lchown(path.c_str(), as.uid, as.gid) != 0) {
    throw std::runtime_error("chown: "s + std::strerror(errno));
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod: "s + std::strerror(errno));
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RelocateLogFile, WhereTheDirectoryTakesNoNewFileTheDestinationIsReplacedInPlace) {
  struct Case {
    std::string_view label;
    bool destination_writable;
    bool destination_linked_elsewhere;
    bool source_writable;
    RelocationOutcome outcome;
  };
  const Case cases[] = {
      {"a writable destination file is replaced in place", true, false, true,
       RelocationOutcome::kRelocated},
      {"one with another link is not changed", true, true, true, RelocationOutcome::kCopyFailed},
      {"one that may not be written is not changed", false, false, true,
       RelocationOutcome::kCopyFailed},
      {"the copy is made, the source may not be emptied", true, false, false,
       RelocationOutcome::kNotEmptied},
  };
  const Runner as = runner();
  const std::string earlier = "an earlier copy, longer than the log that replaces it\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    fs::create_directory(tmp / "src");
    own(tmp / "src", as, 0755);
    const fs::path source = tmp / "src" / "agent.log";
    write_file(source, kLog);
    if (c.source_writable) {
      own(source, as, 0644);
    } else {
      ::chmod(source.c_str(), 0444);
    }
    const fs::path dst = tmp / "dst";
    fs::create_directory(dst);
    write_file(dst / "agent.log", earlier);
    own(dst / "agent.log", as, c.destination_writable ? 0644 : 0444);
    if (c.destination_linked_elsewhere) fs::create_hard_link(dst / "agent.log", tmp / "elsewhere");
    const ino_t inode = inode_of(dst / "agent.log");
    // Not even the runner may make a new file in the directory.
    ASSERT_EQ(::chmod(dst.c_str(), 0555), 0);

    const ChildReport report = in_child([&]() -> ChildReport {
      if (as.switch_to && (::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)) {
        return std::unexpected("cannot become another user: "s + std::strerror(errno));
      }
      return shown(relocate_log_file_reporting(source, dst, "agent.log"));
    });
    ::chmod(dst.c_str(), 0755);
    if (!report) GTEST_SKIP() << report.error();

    const bool copied =
        c.outcome == RelocationOutcome::kRelocated || c.outcome == RelocationOutcome::kNotEmptied;
    EXPECT_TRUE(report->starts_with(std::string(live::start::describe(c.outcome)) + ", "))
        << *report;
    EXPECT_EQ(read_file(dst / "agent.log"), copied ? kLog : earlier);
    EXPECT_EQ(inode_of(dst / "agent.log"), inode) << "the same file, its content replaced";
    EXPECT_EQ(tree_of(dst), std::set<std::string>{"agent.log"});
    EXPECT_EQ(read_file(source), c.outcome == RelocationOutcome::kRelocated ? "" : kLog);
  }
}
#endif

}  // namespace
