// SPDX-License-Identifier: Apache-2.0
// The tests' own toolbox (tests/support): what it reports must be what is there, or every test
// built on it would pass or fail for the wrong reason.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/self_child.hpp"
#include "support/shim_vfs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using perch_test::ProcessResult;
using perch_test::ProcessRun;
using perch_test::run_process;

ProcessResult shell(const std::string& script, std::optional<std::string> input = {}) {
  return run_process({.args = {"-c", script}, .input = std::move(input), .program = "/bin/sh"});
}

// The Windows form of the shell's scripts: this executable started again in a role
// (support/self_child.hpp), as Windows has no /bin/sh.
const perch_test::Role prints_role("prints", [](const std::string&) {
  perch_test::write_raw(1, "out");
  perch_test::write_raw(2, "err");
  return 3;
});
const perch_test::Role cat_role("cat", [](const std::string&) {
  perch_test::copy_input_to_output();
  return 0;
});
const perch_test::Role killed_role("killed", [](const std::string&) {
  perch_test::end_abruptly();
  return 0;
});
const perch_test::Role env_cwd_role("env_cwd", [](const std::string&) {
  const char* value = std::getenv("PERCH_TOOLBOX");
  perch_test::write_raw(
      1, std::string(value != nullptr ? value : "") + "|" + perch_test::utf8(fs::current_path()));
  return 0;
});

// NAME=VALUE for each of the names ('|'-joined) that is set.
const perch_test::Role env_names_role("env_names", [](const std::string& names) {
  std::string out;
  for (const auto& name : perch_test::role_fields(names)) {
    if (const char* value = std::getenv(name.c_str()); value != nullptr) {
      out += name + "=" + value + "\n";
    }
  }
  perch_test::write_raw(1, out);
  return 0;
});
#if defined(_WIN32)
// The CPUs it may run on, as a list of numbers.
const perch_test::Role cpus_role("cpus", [](const std::string&) {
  std::string out;
  for (const int cpu : perch_test::first_usable_cpus(64)) {
    out += (out.empty() ? "" : ",") + std::to_string(cpu);
  }
  perch_test::write_raw(1, out);
  return 0;
});
// "pipe" when standard output is no terminal; exit 7 when writing to it fails.
const perch_test::Role stdout_role("stdout", [](const std::string&) {
  const std::string_view text = ::_isatty(1) != 0 ? "terminal" : "pipe";
  return ::_write(1, text.data(), static_cast<unsigned>(text.size())) ==
                 static_cast<int>(text.size())
             ? 0
             : 7;
});
// Prints "started", then waits for an event nobody sets.
const perch_test::Role waits_role("waits", [](const std::string&) {
  perch_test::write_raw(1, "started");
  const HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::WaitForSingleObject(never, INFINITE);
  return 0;
});
#endif

ProcessResult as_role(const std::string& role, std::optional<std::string> input = {},
                      std::vector<std::string> env = {}, const fs::path& cwd = {},
                      const std::string& argument = "", ProcessRun run = {}) {
  env.push_back(perch_test::role_entry(role, argument));
  run.input = std::move(input);
  run.env = std::move(env);
  run.cwd = cwd;
  run.program = perch_test::utf8(perch_test::self_executable());
  return run_process(run);
}

TEST(Toolbox, TreeOfMarksDirectoriesAndLinksAndDoesNotFollowThem) {
  const perch_test::TempDir tmp;
  fs::create_directories(tmp / "root" / "dir" / "inner");
  perch_test::write_file(tmp / "root" / "dir" / "file", "x");
  fs::create_directory(tmp / "outside");
  perch_test::write_file(tmp / "outside" / "hidden", "y");
  std::set<std::string> expected{"dir/", "dir/inner/", "dir/file"};
  // On Windows without them: perch_test::kNoLinksOnWindows.
  if (!perch_test::kWindows) {
    fs::create_directory_symlink(tmp / "outside", tmp / "root" / "link");
    fs::create_symlink(tmp / "nowhere", tmp / "root" / "dangling");
    expected.insert({"link@", "dangling@"});
  }

  EXPECT_EQ(perch_test::tree_of(tmp / "root"), expected);
  EXPECT_EQ(perch_test::tree_of(tmp / "missing"), std::set<std::string>{});
}

TEST(Toolbox, FilesAreReadAndWrittenWholeAsBytes) {
  const perch_test::TempDir tmp;
  const std::string bytes("a\0b\xff\n", 5);
  perch_test::write_file(tmp / "f", "longer content first");
  perch_test::write_file(tmp / "f", bytes);
  EXPECT_EQ(perch_test::read_file(tmp / "f"), bytes);
  EXPECT_EQ(perch_test::read_file(tmp / "missing"), "");
  EXPECT_THROW(perch_test::write_file(tmp / "missing" / "f", "x"), std::runtime_error);
}

TEST(Toolbox, LinesAndJsonLines) {
  EXPECT_EQ(perch_test::lines_of("a\n\nb\nlast"), (std::vector<std::string>{"a", "", "b", "last"}));
  EXPECT_EQ(perch_test::lines_of(""), std::vector<std::string>{});
  // A last line without its line feed was cut short and is not parsed.
  const auto values = perch_test::json_lines("{\"a\":1}\n\"text\\nwith a line feed\"\n{\"cut");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["a"], 1);
  EXPECT_EQ(values[1], "text\nwith a line feed");
  EXPECT_THROW(perch_test::json_lines("not json\n"), nlohmann::json::parse_error);
}

TEST(Toolbox, AChildsOutputsStatusAndSignalAreCaptured) {
  struct Case {
    std::string script;
    std::string role;
    std::optional<std::string> input;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  // On Windows the roles of the same names; a process ended from outside has the exit code it
  // was given (perch_test::kAbruptExit) and no signal.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2; exit 3", "prints", std::nullopt, 3, 0, "out", "err"},
      {"cat", "cat", std::string(1 << 20, 'i'), 0, 0, std::string(1 << 20, 'i'), ""},
      {"cat", "cat", std::nullopt, 0, 0, "", ""},  // no input: /dev/null, not a pipe left open
      {"kill -KILL $$", "killed", std::nullopt, perch_test::kAbruptExit, perch_test::kAbruptSignal,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult r =
        perch_test::kWindows ? as_role(c.role, c.input) : shell(c.script, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.summary().substr(0, 200);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes of output";
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Toolbox, TheEnvironmentAndWorkingDirectoryAreTheRunsOwn) {
  const perch_test::TempDir tmp;
  const ProcessResult r =
      perch_test::kWindows
          ? as_role("env_cwd", std::nullopt, {"PERCH_TOOLBOX=set here"}, tmp.path())
          : run_process({.args = {"-c", "printf '%s|%s' \"$PERCH_TOOLBOX\" \"$PWD\""},
                         .env = {"PERCH_TOOLBOX=set here"},
                         .cwd = tmp.path(),
                         .program = "/bin/sh"});
  ASSERT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_EQ(r.out, "set here|" + perch_test::utf8(tmp.path()));
}

TEST(Toolbox, UnsetVariablesAreLeftOutAndTheAffinityIsTheRunsOwn) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  const ProcessResult env =
      perch_test::kWindows ? as_role("env_names", std::nullopt, {"PERCH_TOOLBOX=x"}, {},
                                     "PATH|PERCH_TOOLBOX", {.unset_env = {"PATH", "PERCH_TOOLBOX"}})
                           : run_process({.env = {"PERCH_TOOLBOX=x"},
                                          .unset_env = {"PATH", "PERCH_TOOLBOX"},
                                          .program = "/usr/bin/env"});
  ASSERT_EQ(env.exit_code, 0) << env.summary();
  // Added variables win over unset names, as they replace ours.
  std::set<std::string> names;
  for (const auto& line : perch_test::lines_of(env.out))
    names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names.count("PATH"), 0u) << env.out;
  EXPECT_EQ(names.count("PERCH_TOOLBOX"), 1u) << env.out;

  const auto first = perch_test::first_usable_cpus(1);
  ASSERT_EQ(first.size(), 1u);  // one there is: we run on it
  const int cpu = first[0];
#if defined(_WIN32)
  const ProcessResult r = as_role("cpus", std::nullopt, {}, {}, "", {.cpus = {cpu}});
  const std::string expected = std::to_string(cpu);
#else
  const ProcessResult r = run_process(
      {.args = {"Cpus_allowed_list:", "/proc/self/status"}, .cpus = {cpu}, .program = "/bin/grep"});
  const std::string expected = "Cpus_allowed_list:\t" + std::to_string(cpu) + "\n";
#endif
  ASSERT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_EQ(r.out, expected);
}

TEST(Toolbox, StandardOutputGoesWhereTheRunSays) {
  struct Case {
    perch_test::Stdout to;
    std::string script;
    std::string out;  // what we read of it
    int exit_code;
  };
  const std::vector<Case> cases = {
      {perch_test::Stdout::capture, "test -t 1 || printf pipe", "pipe", 0},
      // A terminal turns each line feed into a carriage return and a line feed.
      {perch_test::Stdout::terminal, "test -t 1 && echo terminal", "terminal\r\n", 0},
      // The write fails (EPIPE: the child does not die of SIGPIPE) and the shell says so.
      {perch_test::Stdout::closed_pipe, "trap '' PIPE; echo lost || exit 7", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // On Windows the role "stdout" in place of the scripts.
    if (perch_test::kWindows && c.to == perch_test::Stdout::terminal) {
      std::cout << "skipped on Windows: Windows has no pseudo-terminal to give a child\n";
      continue;
    }
    const ProcessResult r =
        perch_test::kWindows
            ? as_role("stdout", std::nullopt, {}, {}, "", {.stdout_to = c.to})
            : run_process({.args = {"-c", c.script}, .stdout_to = c.to, .program = "/bin/sh"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.summary();
    EXPECT_EQ(r.out, c.out) << r.summary();
  }
}

TEST(Toolbox, AChildStillRunningAtItsLimitIsKilledAndReportedSo) {
#if defined(_WIN32)
  // The child waits for an event nobody sets. Starting a process under Wine takes far longer
  // than on Linux, so the limit leaves it time to say it started.
  const ProcessResult r =
      as_role("waits", std::nullopt, {}, {}, "", {.limit = std::chrono::seconds(5)});
#else
  // The child waits for a writer of a FIFO that never gets one.
  const perch_test::TempDir tmp;
  const fs::path fifo = tmp / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ProcessResult r =
      run_process({.args = {"-c", "printf started; read x < \"$1\"", "sh", fifo},
                   .limit = std::chrono::milliseconds(200),
                   .program = "/bin/sh"});
#endif
  EXPECT_TRUE(r.killed_at_limit) << r.summary();
  EXPECT_EQ(r.signal, SIGKILL) << r.summary();
  EXPECT_EQ(r.out, "started");
}

TEST(Toolbox, ARunWithoutAProgramIsRefused) {
  EXPECT_THROW(run_process({.args = {"x"}}), std::invalid_argument);
}

// The shim VFS passes everything on and sees what the tests count: the writes to the log, and
// the write lock asked for, given back and the reads begun on the log's index. Made the default,
// it is so only while it lives, and the default before it is the default again.
TEST(Toolbox, AShimVfsSeesTheLogAndItsLocksAndHandsTheDefaultBack) {
  sqlite3_vfs* before = sqlite3_vfs_find(nullptr);
  ASSERT_NE(before, nullptr);
  const perch_test::TempDir dir;
  int log_writes = 0, write_locks = 0, releases = 0, reads = 0;
  {
    const perch_test::ShimVfs shim(
        "perch-toolbox-shim", true,
        {.after_write =
             [&](perch_test::ShimFileKind kind, const void*, int, sqlite3_int64) {
               if (kind == perch_test::ShimFileKind::wal) ++log_writes;
             },
         .shm_lock =
             [&](int offset, int n, int flags) {
               if (perch_test::asks_write_lock(offset, n, flags)) ++write_locks;
               if (perch_test::releases_write_lock(offset, n, flags)) ++releases;
               if (perch_test::asks_read_lock(offset, n, flags)) ++reads;
             }});
    EXPECT_EQ(sqlite3_vfs_find(nullptr), sqlite3_vfs_find("perch-toolbox-shim"));
    EXPECT_STREQ(shim.real_name(), before->zName);
    const perch_test::RawDb db(dir / "t.db");
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("CREATE TABLE t (x)");
    const int locks_before_insert = write_locks;
    db.exec("INSERT INTO t VALUES (7)");
    EXPECT_EQ(write_locks, locks_before_insert + 1);
    const int reads_before_select = reads;
    EXPECT_EQ(db.integer("SELECT x FROM t"), 7);
    EXPECT_EQ(reads, reads_before_select + 1);
  }
  EXPECT_GT(log_writes, 0);
  EXPECT_GE(write_locks, 2);
  EXPECT_EQ(releases, write_locks);
  EXPECT_EQ(sqlite3_vfs_find(nullptr), before);
  EXPECT_EQ(sqlite3_vfs_find("perch-toolbox-shim"), nullptr);
  // Through the default again, the file reads as written.
  EXPECT_EQ(perch_test::RawDb(dir / "t.db").integer("SELECT x FROM t"), 7);
}

}  // namespace
