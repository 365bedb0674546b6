// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <perch/live/start.hpp>
#include "harness/assert.hpp"
#include "live/start_checks.hpp"
#include "relocation/relocation_files.hpp"
#include "support/files.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using live::start::relocate_log_file;
using namespace relocation_test;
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
    // The name is UTF-8 (on Windows a narrow path would read it in the ANSI code page).
    EXPECT_EQ(read_file(dest_dir / perch_test::utf8_path(std::string(c.file_name))), kLogBytes);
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
  std::vector<std::string_view> refused(std::begin(names), std::end(names));
  // What Windows would read as a separator, a stream, a device, or would change.
  if (perch_test::kWindows) {
    refused.insert(refused.end(), {"a\\b.log", "log:stream", "NUL", "con.txt", "COM1", "log.",
                                   "log ", "what?.log", "a*b", "a<b", "a|b", "a\"b"});
  }
  for (const std::string_view name : refused) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    const fs::path source = tmp / "agent.log";
    write_file(source, kLogBytes);

    relocate_log_file(source, tmp / "dst", name);

    EXPECT_EQ(tree_of(tmp.path()), std::set<std::string>{"agent.log"}) << "nothing created";
    EXPECT_EQ(read_file(source), kLogBytes);
  }
}

TEST(RelocateLogFile, DoesNotWriteThroughALinkAtTheDestination) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoLinksOnWindows;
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
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoLinksOnWindows;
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

// --- A destination that is the source itself.

// Ways in which the destination directory and file name reach the source file. Relocating onto
// the source would copy it onto itself and then empty it; it must leave everything as it was.
TEST(RelocateLogFile, ADestinationThatIsTheSourceByAnyRouteChangesNothing) {
  struct Route {
    std::string_view label;
    // Given the test's root (the source is src/agent.log in it): the destination directory
    // and file name, after planting what the route needs.
    std::function<std::pair<fs::path, std::string>(const fs::path&)> plant;
  };
  const Route routes[] = {
      {"the same directory and name",
       [](const fs::path& t) {
         return std::pair{t / "src", "agent.log"s};
       }},
      {"dir/.",
       [](const fs::path& t) {
         return std::pair{t / "src" / ".", "agent.log"s};
       }},
      {"dir/sub/..",
       [](const fs::path& t) {
         fs::create_directory(t / "src" / "sub");
         return std::pair{t / "src" / "sub" / "..", "agent.log"s};
       }},
      {"a link to the source's directory",
       [](const fs::path& t) {
         fs::create_directory_symlink(t / "src", t / "link");
         return std::pair{t / "link", "agent.log"s};
       }},
      {"through a link to the source's directory",
       [](const fs::path& t) {
         fs::create_directory_symlink(t / "src", t / "link");
         return std::pair{t / "link" / ".", "agent.log"s};
       }},
      {"a hard link in another directory",
       [](const fs::path& t) {
         fs::create_directory(t / "dst");
         fs::create_hard_link(t / "src" / "agent.log", t / "dst" / "agent.log");
         return std::pair{t / "dst", "agent.log"s};
       }},
      {"a hard link under another name beside it",
       [](const fs::path& t) {
         fs::create_hard_link(t / "src" / "agent.log", t / "src" / "copy.log");
         return std::pair{t / "src", "copy.log"s};
       }},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.label);
    if (perch_test::kWindows && route.label.find("link to") != std::string_view::npos) {
      std::cout << "skipped on Windows: " << route.label << ": " << perch_test::kNoLinksOnWindows
                << '\n';
      continue;
    }
    const perch_test::TempDir tmp;
    fs::create_directory(tmp / "src");
    const fs::path source = tmp / "src" / "agent.log";
    write_file(source, kLogBytes);
    const auto [dest_dir, file_name] = route.plant(tmp.path());
    const auto before = snapshot(tmp.path());

    relocate_log_file(source, dest_dir, file_name);

    EXPECT_EQ(read_file(source), kLogBytes) << "the source keeps every byte";
    EXPECT_EQ(snapshot(tmp.path()), before) << "nothing else changes either";
  }
}

// The same through a bind mount of the source's directory, which shows the same file system
// (and so the same device) under another path. Mounting needs privilege.
#if defined(_WIN32)
TEST(RelocateLogFile, ADestinationThatIsTheSourceThroughABindMountChangesNothing) {
  GTEST_SKIP() << perch_test::kNoMountsOnWindows;
}
#else
TEST(RelocateLogFile, ADestinationThatIsTheSourceThroughABindMountChangesNothing) {
  const perch_test::TempDir tmp;
  fs::create_directory(tmp / "src");
  fs::create_directory(tmp / "mounted");
  const fs::path source = tmp / "src" / "agent.log";
  write_file(source, kLogBytes);
  const auto before = snapshot(tmp.path());

  // In a mount namespace of the child's own, so the mount goes away with it.
  const ChildReport report = in_child([&]() -> ChildReport {
    if (::unshare(CLONE_NEWNS) != 0) return std::unexpected("unshare: "s + std::strerror(errno));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((tmp / "src").c_str(), (tmp / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::unexpected("mount --bind: "s + std::strerror(errno));
    }
    if (!fs::exists(tmp / "mounted" / "agent.log"))
      return std::unexpected("the bind mount shows nothing"s);
    relocate_log_file(source, tmp / "mounted", "agent.log");
    return read_file(tmp / "mounted" / "agent.log");
  });
  if (!report) GTEST_SKIP() << "cannot bind-mount here: " << report.error();

  EXPECT_EQ(*report, kLogBytes) << "seen through the mount";
  EXPECT_EQ(read_file(source), kLogBytes) << "the source keeps every byte";
  EXPECT_EQ(snapshot(tmp.path()), before);
}

// --- What the copy may be read by.

#endif

#if defined(_WIN32)
TEST(RelocateLogFile, TheCopyHasNoMorePermissionThanTheSource) {
  GTEST_SKIP() << perch_test::kNoPermissionBitsOnWindows;
}
#else
// Restores the process's umask when it goes out of scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t saved_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RelocateLogFile, TheCopyHasNoMorePermissionThanTheSource) {
  struct Case {
    std::string_view label;
    mode_t source_mode;
    mode_t umask;
    std::optional<mode_t> earlier_copy_mode;  // a file at the destination before
    mode_t expected;
  };
  const Case cases[] = {
      {"a private log stays private", 0600, 022, std::nullopt, 0600},
      {"a log its group may read", 0640, 022, std::nullopt, 0640},
      {"a read-only log", 0400, 022, std::nullopt, 0400},
      {"the umask takes away more", 0666, 027, std::nullopt, 0640},
      {"no set-id or sticky bits", 07755, 022, std::nullopt, 0755},
      {"an earlier world-readable copy is replaced", 0600, 022, 0644, 0600},
      {"an earlier private copy is replaced", 0644, 022, 0600, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    write_file(source, kLogBytes);
    ASSERT_EQ(::chmod(source.c_str(), c.source_mode), 0) << std::strerror(errno);
    fs::create_directory(tmp / "dst");
    if (c.earlier_copy_mode) {
      write_file(tmp / "dst" / "agent.log", "earlier copy\n");
      ASSERT_EQ(::chmod((tmp / "dst" / "agent.log").c_str(), *c.earlier_copy_mode), 0);
    }
    {
      const UmaskScope mask(c.umask);
      relocate_log_file(source, tmp / "dst", "agent.log");
    }

    EXPECT_EQ(read_file(tmp / "dst" / "agent.log"), kLogBytes);
    EXPECT_EQ(mode_of(tmp / "dst" / "agent.log"), c.expected)
        << std::oct << "got 0" << mode_of(tmp / "dst" / "agent.log") << ", expected 0"
        << c.expected;
    EXPECT_EQ(fs::file_size(source), 0u);
  }
}

// --- A link planted at the destination directory.

#endif

TEST(RelocateLogFile, APlantedLinkAtTheDestinationDirectoryNeverRedirectsTheCopy) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoLinksOnWindows;
  struct Case {
    std::string_view label;
    fs::path link_target;           // under the test's root
    std::string_view spelled_with;  // appended to the destination directory's path
  };
  const Case cases[] = {
      {"a link to another directory", "outside", ""},
      {"the same, spelled with trailing slashes", "outside", "//"},
      {"a dangling link", "outside/new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    write_file(source, kLogBytes);
    fs::create_directory(tmp / "outside");
    fs::create_directory_symlink(tmp / c.link_target, tmp / "dst");

    relocate_log_file(source, (tmp / "dst").string() + std::string(c.spelled_with), "agent.log");

    EXPECT_EQ(tree_of(tmp / "outside"), std::set<std::string>{}) << "nothing lands where it points";
    EXPECT_TRUE(fs::is_symlink(tmp / "dst"));
    EXPECT_EQ(read_file(source), kLogBytes);
  }
}

// --- The check directories and the two relocation checks.

std::string pid_marker() { return "-" + std::to_string(perch_test::process_id()) + "-"; }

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
    EXPECT_EQ(dir.parent_path(), (fs::temp_directory_path() / "x").parent_path());
    EXPECT_TRUE(dir.filename().string().starts_with("trel_test_relocate_src" + pid_marker()))
        << dir;
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    if (!perch_test::kWindows) {  // no permission bits there: the user's directory is private
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    }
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
  const char* old = std::getenv(perch_test::kTempDirVariable);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  perch_test::set_env(perch_test::kTempDirVariable, perch_test::utf8(tmp / "not-a-dir"));

  std::string message;
  try {
    static_cast<void>(live::start::tests::relocate_test_dir("src"));
  } catch (const harness::CheckFailure& stop) {
    message = stop.message;
  }

  if (saved) {
    perch_test::set_env(perch_test::kTempDirVariable, *saved);
  } else {
    perch_test::unset_env(perch_test::kTempDirVariable);
  }
  EXPECT_TRUE(message.starts_with("an error was found where success was required: ")) << message;
  EXPECT_NE(message.find(std::make_error_code(std::errc::not_a_directory).message()),
            std::string::npos)
      << message;
}

TEST(RelocationChecks, PassTwiceAtTheSameTimeAndLeaveNothingBehind) {
  constexpr int kRounds = 25;
  // Both start together; a mutex and condition variable, as GCC 12's std::latch can miss a
  // wake-up on MinGW.
  std::mutex start_mutex;
  std::condition_variable started;
  int waiting = 2;
  std::optional<std::string> failures[2];
  const auto run = [&](std::optional<std::string>& failure) {
    {
      std::unique_lock lock(start_mutex);
      if (--waiting == 0) started.notify_all();
      started.wait(lock, [&] { return waiting == 0; });
    }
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

#if defined(_WIN32)
TEST(RelocationChecks, MissingSourceCheckLeavesAFilePlantedAtTheOldFixedPathAlone) {
  GTEST_SKIP() << "the old fixed path was /tmp/trel_test_no_such_file_ever.log, a POSIX path";
}
#else
// The path the missing-source check once relocated: anyone may plant a file there.
constexpr const char* kOldFixedSource = "/tmp/trel_test_no_such_file_ever.log";

// Holds a file planted at kOldFixedSource, under an exclusive lock on that very file, so that
// runs of this test in other processes take turns; removes it at the end.
class PlantedFile {
 public:
  // Empty when something that is not a regular file of ours stands there.
  static std::optional<PlantedFile> plant(std::string_view bytes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(kOldFixedSource, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return std::nullopt;
      struct stat held {
      }, at_path{};
      // Another run may have removed the file we waited on: only the one at the path counts.
      if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 &&
          ::lstat(kOldFixedSource, &at_path) == 0 && held.st_dev == at_path.st_dev &&
          held.st_ino == at_path.st_ino) {
        PlantedFile planted(fd);
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
          return std::nullopt;
        }
        return planted;
      }
      ::close(fd);
    }
    return std::nullopt;
  }
  PlantedFile(PlantedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PlantedFile& operator=(PlantedFile&&) = delete;
  ~PlantedFile() {
    if (fd_ < 0) return;
    ::unlink(kOldFixedSource);
    ::close(fd_);
  }

 private:
  explicit PlantedFile(int fd) : fd_(fd) {}
  int fd_;
};

TEST(RelocationChecks, MissingSourceCheckLeavesAFilePlantedAtTheOldFixedPathAlone) {
  const std::optional<PlantedFile> planted = PlantedFile::plant(kLogBytes);
  if (!planted) GTEST_SKIP() << "cannot plant a file of ours at " << kOldFixedSource;

  std::optional<std::string> failure;
  try {
    live::start::tests::test_relocate_log_file_missing_source();
  } catch (const harness::CheckFailure& stop) {
    failure = stop.message;
  }

  EXPECT_EQ(failure, std::nullopt) << "a planted file must not make the check fail";
  EXPECT_EQ(read_file(kOldFixedSource), kLogBytes) << "nor be emptied by it";
  EXPECT_EQ(leftover_check_dirs(), std::vector<fs::path>{});
}

#endif

}  // namespace
