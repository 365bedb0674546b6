// SPDX-License-Identifier: Apache-2.0
// Relocation on a disk that fails: writes refused by a file-size limit or a full file system, and
// failures injected from outside (strace) into each system call that puts the copy on disk. The
// source may be emptied only once the copy is complete, synced and closed; after any failure it
// keeps every byte, and an earlier copy at the destination is either kept or fully replaced.
#if defined(_WIN32)
// Windows has none of the means: no file-size limit, no tmpfs to fill, no strace.
#include <gtest/gtest.h>

#include "support/platform.hpp"

TEST(RelocationOnAFailingDisk, ARefusedWriteLeavesTheSourceAndTheEarlierCopy) {
  GTEST_SKIP() << perch_test::kNoFileSizeLimitOnWindows << "; " << perch_test::kNoMountsOnWindows;
}

TEST(RelocationOnAFailingDisk, EveryInjectedFailureLeavesTheSourceWholeOrTheCopyComplete) {
  GTEST_SKIP() << perch_test::kNoStraceOnWindows;
}
#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <perch/live/start.hpp>
#include "relocation/relocation_files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using live::start::relocate_log_file;
using namespace relocation_test;

const std::string kEarlierCopy = "an earlier copy\n";

// A log larger than the room the tests leave for it.
std::string big_log() {
  std::string log;
  for (int i = 0; log.size() < std::size_t{256} * 1024; ++i)
    log += "line " + std::to_string(i) + "\n";
  return log;
}

// --- Writes the disk refuses.

// What the caller set up for SIGXFSZ before the relocation.
enum class CallerSignal { kDefault, kBlocked, kPendingAlready };

bool xfsz_in(int (*get)(sigset_t*)) {
  sigset_t set{};
  return get(&set) == 0 && sigismember(&set, SIGXFSZ) == 1;
}
int blocked_now(sigset_t* set) { return ::pthread_sigmask(SIG_BLOCK, nullptr, set); }

TEST(RelocationOnAFailingDisk, ARefusedWriteLeavesTheSourceAndTheEarlierCopy) {
  struct Case {
    std::string_view label;
    bool small_file_system;  // otherwise a file-size limit
    CallerSignal signal;
    std::errc error;
  };
  const Case cases[] = {
      {"a file-size limit, SIGXFSZ at its default action (ending the process)", false,
       CallerSignal::kDefault, std::errc::file_too_large},
      {"a file-size limit, SIGXFSZ blocked by the caller", false, CallerSignal::kBlocked,
       std::errc::file_too_large},
      {"a file-size limit, the caller's own SIGXFSZ pending", false, CallerSignal::kPendingAlready,
       std::errc::file_too_large},
      {"a full file system (ENOSPC)", true, CallerSignal::kDefault, std::errc::no_space_on_device},
  };
  const std::string log = big_log();
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const perch_test::TempDir tmp;
    const fs::path source = tmp / "agent.log";
    write_file(source, log);
    fs::create_directory(tmp / "small");
    const fs::path dest_dir = tmp / "small" / "dst";

    // A child whose relocation raised SIGXFSZ at its default action dies, which fails the test.
    const ChildReport report = in_child([&]() -> ChildReport {
      if (c.small_file_system) {
        // A tmpfs of 64 KiB in a mount namespace of the child's own, gone when it ends.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (tmp / "small").c_str(), "tmpfs", 0, "size=64k") != 0) {
          return std::unexpected("cannot mount a small tmpfs: "s + std::strerror(errno));
        }
      }
      fs::create_directory(dest_dir);
      write_file(dest_dir / "agent.log", kEarlierCopy);
      ::signal(SIGXFSZ, SIG_DFL);
      sigset_t xfsz{};
      sigemptyset(&xfsz);
      sigaddset(&xfsz, SIGXFSZ);
      ::pthread_sigmask(c.signal == CallerSignal::kDefault ? SIG_UNBLOCK : SIG_BLOCK, &xfsz,
                        nullptr);
      if (c.signal == CallerSignal::kPendingAlready) ::raise(SIGXFSZ);
      if (!c.small_file_system) {
        const rlimit limit{rlim_t{64} * 1024, rlim_t{64} * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
          return std::unexpected("setrlimit: "s + std::strerror(errno));
        }
      }
      const live::start::RelocationReport done =
          live::start::relocate_log_file_reporting(source, dest_dir, "agent.log");
      std::string seen =
          std::string(live::start::describe(done.outcome)) + " (" + done.error.message() + ");";
      seen += " pending " + std::to_string(xfsz_in(::sigpending)) + "; blocked " +
              std::to_string(xfsz_in(blocked_now)) + ";";
      for (const auto& [name, bytes] : snapshot(dest_dir)) seen += " " + name + ": " + bytes;
      return seen;
    });
    if (!report) {
      skipped.push_back(std::string(c.label) + ": " + report.error());
      continue;
    }
    EXPECT_EQ(read_file(source), log) << "the source keeps every byte";
    // The caller's mask as it was; a pending SIGXFSZ only if it was the caller's own.
    const bool blocked = c.signal != CallerSignal::kDefault;
    const bool pending = c.signal == CallerSignal::kPendingAlready;
    EXPECT_EQ(*report, "copy failed (" + std::make_error_code(c.error).message() + "); pending " +
                           std::to_string(pending) + "; blocked " + std::to_string(blocked) +
                           "; agent.log: " + kEarlierCopy)
        << "the earlier copy, and nothing else";
  }
  if (!skipped.empty()) GTEST_SKIP() << "not here: " << skipped.front();
}

// --- Failures injected into the system calls, with strace.

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// One system call as strace wrote it: `name(arguments) = result`.
struct Call {
  std::string name;
  std::string arguments;
  long result = -1;
  bool injected = false;
};

std::vector<Call> parse_trace(const std::string& text) {
  std::vector<Call> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // strace pads short calls: "fsync(5)     = 0".
    const auto open = line.find('(');
    const auto equals = line.rfind(" = ");
    const auto close = equals == std::string::npos ? equals : line.rfind(')', equals);
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    Call call{line.substr(0, open), line.substr(open + 1, close - open - 1)};
    call.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
    call.injected = line.find("(INJECTED)") != std::string::npos;
    calls.push_back(std::move(call));
  }
  return calls;
}

struct Traced {
  int exit_code = -1;
  std::vector<Call> calls;
  std::string errors;  // strace's own standard error
};

constexpr std::string_view kTraced =
    "open,openat,write,pwrite64,pread64,lseek,flock,ftruncate,fsync,fdatasync,close,linkat,"
    "rename,renameat,renameat2";

// Runs one relocation in the probe under strace, with the `injections` (strace inject=
// expressions, one a system call).
Traced traced_relocation(const fs::path& strace, const fs::path& work, const fs::path& source,
                         const fs::path& dest_dir, const std::vector<std::string>& injections) {
  const fs::path log = work / "trace.log";
  std::vector<std::string> args{
      "-qq", "-s", "4096", "-o", log.string(), "-e", "trace=" + std::string(kTraced)};
  for (const std::string& inject : injections) args.insert(args.end(), {"-e", "inject=" + inject});
  args.insert(args.end(), {RELOCATE_PROBE_EXE, source.string(), dest_dir.string(), "agent.log"});
  // The leak check at exit would itself trace the process, which strace already does.
  const auto r = perch_test::run_process({.args = std::move(args),
                                          .env = {"ASAN_OPTIONS=detect_leaks=0"},
                                          .stdout_file = "/dev/null",
                                          .program = strace.string()});
  Traced traced;
  traced.exit_code = r.exit_code;
  traced.calls = parse_trace(read_file(log));
  traced.errors = r.killed_at_limit ? r.summary() : r.err;
  return traced;
}

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

bool is_open_call(const Call& call) { return call.name == "open" || call.name == "openat"; }
bool is_open_call(const struct FaultPoint& fault);

long first_argument(const Call& call) { return std::strtol(call.arguments.c_str(), nullptr, 10); }

// A system call to make fail: the `ordinal`-th call of `name` in the process, counted from 1
// as strace's `when=` counts.
struct FaultPoint {
  std::string name;
  int ordinal;
  std::string error;
  std::string what;
  bool copy_in_place = false;  // the failure comes after the copy is complete and in place
  std::string inject() const {
    return name + ":error=" + error + ":when=" + std::to_string(ordinal);
  }
};

// How the probe put the copy on disk and emptied the source, read from a trace of a run without
// faults.
struct CopyStory {
  std::vector<FaultPoint> faults;  // every call that must succeed for the relocation to be done
  bool source_emptied = false;
  bool copy_unnamed = false;  // made with O_TMPFILE
  bool copy_synced_before_placed = false;
  bool directory_synced_after_placed = false;
  std::set<std::string> synced_directories;  // by the path they were opened with
  std::optional<FaultPoint> unnamed_copy;    // the open that makes the unnamed copy
  std::string calls;                         // the calls of the relocation, for the messages
};

bool is_open_call(const FaultPoint& fault) {
  return fault.name == "open" || fault.name == "openat";
}

CopyStory read_story(const std::vector<Call>& calls, const fs::path& source) {
  CopyStory story;
  std::map<std::string, int> ordinals;
  std::map<long, std::string> directories;  // descriptors open on a directory, with its path
  long source_fd = -1, copy = -1, emptying = -1;
  bool first_write = true, placed = false;
  // The relocation begins where it opens the source; before that the runtime starts up (and a
  // sanitizer's may create files of its own).
  for (const Call& call : calls) {
    const int ordinal = ++ordinals[call.name];
    if (source_fd < 0) {
      if (is_open_call(call) && call.arguments.find(quoted(source)) != std::string::npos) {
        source_fd = call.result;
      } else {
        continue;
      }
    }
    story.calls += call.name + "(" + call.arguments + ") = " + std::to_string(call.result) + "\n";
    const long fd = first_argument(call);
    const auto fault = [&](std::string error, std::string what) {
      story.faults.push_back({call.name, ordinal, std::move(error), std::move(what), placed});
    };
    if (is_open_call(call) && call.result >= 0) {
      const auto path_start = call.arguments.find('"');
      const std::string path = call.arguments.substr(
          path_start + 1, call.arguments.find('"', path_start + 1) - path_start - 1);
      if (call.arguments.find("O_TMPFILE") != std::string::npos) {
        story.copy_unnamed = true;
        story.unnamed_copy = FaultPoint{call.name, ordinal, "EOPNOTSUPP", "no unnamed files"};
        copy = call.result;
      } else if (call.arguments.find("O_DIRECTORY") != std::string::npos) {
        directories[call.result] = path;
      } else if (copy < 0 && call.arguments.find("O_CREAT") != std::string::npos) {
        copy = call.result;
      } else if (placed && call.arguments.find("O_WRONLY") != std::string::npos) {
        emptying = call.result;  // the source opened again to be emptied
        fault("EACCES", "opening the source to empty it");
      }
    } else if (call.name == "flock") {
      fault("EIO", fd == source_fd ? "locking the source" : "locking the copy");
    } else if (call.name == "lseek" || call.name == "pread64") {
      if (fd == source_fd) fault("EIO", "reading the source");
    } else if (call.name == "pwrite64" && fd == copy) {
      if (first_write) fault("ENOSPC", "the first write of the copy");
      first_write = false;
    } else if (call.name == "ftruncate") {
      if (fd == emptying || (fd == source_fd && placed)) {
        fault("EIO", "emptying the source");
        story.source_emptied = true;
        break;
      }
      if (fd == copy) fault("EFBIG", "giving the copy its length");
    } else if (call.name == "fsync" || call.name == "fdatasync") {
      fault("EIO", fd == copy                 ? "the copy's sync"
                   : directories.contains(fd) ? "syncing " + directories[fd]
                                              : "a sync");
      if (fd == copy && !placed) story.copy_synced_before_placed = true;
      if (directories.contains(fd)) {
        story.synced_directories.insert(directories[fd]);
        if (placed) story.directory_synced_after_placed = true;
      }
    } else if (call.name == "linkat" || call.name.starts_with("rename")) {
      fault("EIO", "putting the copy in place (" + call.name + ")");
      placed = placed || call.name.starts_with("rename") ||
               call.arguments.find(".relocating-") == std::string::npos;
    } else if (call.name == "close") {
      if (fd == copy && copy >= 0) {
        fault("EIO", "the copy's close");
        copy = -2;  // closed: its number may be reused
      }
      directories.erase(fd);
    }
  }
  return story;
}

TEST(RelocationOnAFailingDisk, EveryInjectedFailureLeavesTheSourceWholeOrTheCopyComplete) {
  const std::optional<fs::path> strace = find_program("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed, so no failure can be injected";
  const perch_test::TempDir tmp;
  {
    // Whether this machine lets us trace at all.
    write_file(tmp / "probe.log", "x");
    const Traced trial = traced_relocation(*strace, tmp.path(), tmp / "probe.log", tmp / "d", {});
    if (trial.exit_code != 0 || trial.calls.empty()) {
      GTEST_SKIP() << "strace cannot trace here: " << trial.errors;
    }
  }

  struct Scenario {
    std::string_view label;
    bool earlier_copy;  // otherwise the destination directory is missing with its parent
    bool named_copy;    // the file system is made to refuse unnamed files
  };
  const std::string log = "first line\nsecond line\n";
  int injected = 0;
  for (const Scenario& scenario : {Scenario{"into a new directory", false, false},
                                   Scenario{"over an earlier copy", true, false},
                                   Scenario{"into a new directory, named copy", false, true},
                                   Scenario{"over an earlier copy, named copy", true, true}}) {
    SCOPED_TRACE(scenario.label);
    const fs::path work = tmp / (scenario.earlier_copy ? "over" : "new");
    const fs::path source = work / "src" / "agent.log";
    const fs::path dest_dir = work / "out" / "dst";
    const auto prepare = [&] {
      fs::remove_all(work);
      fs::create_directories(work / "src");
      write_file(source, log);
      if (scenario.earlier_copy) {
        fs::create_directories(dest_dir);
        write_file(dest_dir / "agent.log", kEarlierCopy);
      }
    };

    std::vector<std::string> always;
    if (scenario.named_copy) {
      prepare();
      const CopyStory unnamed =
          read_story(traced_relocation(*strace, work, source, dest_dir, {}).calls, source);
      if (!unnamed.unnamed_copy) {
        std::printf("this file system has no unnamed files: the copy is named anyway\n");
        continue;
      }
      always.push_back(unnamed.unnamed_copy->inject());
    }
    prepare();
    const Traced clean = traced_relocation(*strace, work, source, dest_dir, always);
    ASSERT_EQ(clean.exit_code, 0) << clean.errors;
    EXPECT_EQ(read_file(dest_dir / "agent.log"), log);
    EXPECT_EQ(fs::file_size(source), 0u);
    EXPECT_EQ(tree_of(dest_dir), std::set<std::string>{"agent.log"}) << "nothing left beside it";
    const CopyStory story = read_story(clean.calls, source);
    ASSERT_TRUE(story.source_emptied) << story.calls;
    EXPECT_TRUE(story.copy_synced_before_placed) << story.calls;
    EXPECT_TRUE(story.directory_synced_after_placed) << story.calls;
    EXPECT_EQ(story.copy_unnamed, !scenario.named_copy) << story.calls;
    if (!scenario.earlier_copy) {
      // Each directory made is synced into its parent.
      for (const fs::path& parent : {work, work / "out"}) {
        EXPECT_TRUE(story.synced_directories.contains(parent.string()))
            << parent << " was not synced:\n"
            << story.calls;
      }
    }

    for (const FaultPoint& fault : story.faults) {
      // strace keeps one injection a system call: the one that refuses unnamed files stays.
      if (scenario.named_copy && is_open_call(fault)) continue;
      SCOPED_TRACE(fault.what + " fails: " + fault.inject());
      prepare();
      std::vector<std::string> injections = always;
      injections.push_back(fault.inject());
      const Traced run = traced_relocation(*strace, work, source, dest_dir, injections);
      ASSERT_EQ(run.exit_code, 0) << run.errors;
      const bool hit = std::any_of(run.calls.begin(), run.calls.end(), [&](const Call& call) {
        return call.name == fault.name && call.injected && call.result < 0 &&
               (fault.name != "openat" || call.arguments.find("O_TMPFILE") == std::string::npos);
      });
      ASSERT_TRUE(hit) << "the failure was not injected:\n" << read_story(run.calls, source).calls;
      ++injected;

      // The destination as it was, or holding the whole copy; never a part, never a leftover.
      // The source is emptied only once the whole copy is in place.
      const auto left = snapshot(dest_dir);
      const std::string source_left = read_file(source);
      const std::map<std::string, std::string> before =
          scenario.earlier_copy ? std::map<std::string, std::string>{{"agent.log", kEarlierCopy}}
                                : std::map<std::string, std::string>{};
      const std::map<std::string, std::string> copied{{"agent.log", log}};
      EXPECT_TRUE(left == before || left == copied) << testing::PrintToString(left) << "\n"
                                                    << story.calls;
      EXPECT_TRUE(source_left == log || (source_left.empty() && left == copied))
          << "the source holds " << testing::PrintToString(source_left);
      if (fault.copy_in_place) {
        EXPECT_EQ(left, copied) << "the copy was in place before the failure";
      }
    }
  }
  std::printf("[figures] relocation_injected_failures count=%d\n", injected);
}

}  // namespace
#endif
