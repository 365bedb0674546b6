// The tests' own toolbox (tests/support): what it reports must be what is there, or every test
// built on it would pass or fail for the wrong reason.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using perch_test::ProcessResult;
using perch_test::run_process;

ProcessResult shell(const std::string& script, std::optional<std::string> input = {}) {
  return run_process({.args = {"-c", script}, .input = std::move(input), .program = "/bin/sh"});
}

TEST(Toolbox, TreeOfMarksDirectoriesAndLinksAndDoesNotFollowThem) {
  const perch_test::TempDir tmp;
  fs::create_directories(tmp / "root" / "dir" / "inner");
  perch_test::write_file(tmp / "root" / "dir" / "file", "x");
  fs::create_directory(tmp / "outside");
  perch_test::write_file(tmp / "outside" / "hidden", "y");
  fs::create_directory_symlink(tmp / "outside", tmp / "root" / "link");
  fs::create_symlink(tmp / "nowhere", tmp / "root" / "dangling");

  EXPECT_EQ(perch_test::tree_of(tmp / "root"),
            (std::set<std::string>{"dir/", "dir/inner/", "dir/file", "link@", "dangling@"}));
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
    std::optional<std::string> input;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"printf out; printf err >&2; exit 3", std::nullopt, 3, 0, "out", "err"},
      {"cat", std::string(1 << 20, 'i'), 0, 0, std::string(1 << 20, 'i'), ""},
      {"cat", std::nullopt, 0, 0, "", ""},  // no input: /dev/null, not a pipe left open
      {"kill -KILL $$", std::nullopt, -1, SIGKILL, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult r = shell(c.script, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.summary().substr(0, 200);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes of output";
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Toolbox, TheEnvironmentAndWorkingDirectoryAreTheRunsOwn) {
  const perch_test::TempDir tmp;
  const ProcessResult r = run_process({.args = {"-c", "printf '%s|%s' \"$PERCH_TOOLBOX\" \"$PWD\""},
                                       .env = {"PERCH_TOOLBOX=set here"},
                                       .cwd = tmp.path(),
                                       .program = "/bin/sh"});
  ASSERT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_EQ(r.out, "set here|" + tmp.path().string());
}

TEST(Toolbox, UnsetVariablesAreLeftOutAndTheAffinityIsTheRunsOwn) {
  ASSERT_NE(::getenv("PATH"), nullptr);
  const ProcessResult env = run_process({.env = {"PERCH_TOOLBOX=x"},
                                         .unset_env = {"PATH", "PERCH_TOOLBOX"},
                                         .program = "/usr/bin/env"});
  ASSERT_EQ(env.exit_code, 0) << env.summary();
  // Added variables win over unset names, as they replace ours.
  std::set<std::string> names;
  for (const auto& line : perch_test::lines_of(env.out))
    names.insert(line.substr(0, line.find('=')));
  EXPECT_EQ(names.count("PATH"), 0u) << env.out;
  EXPECT_EQ(names.count("PERCH_TOOLBOX"), 1u) << env.out;

  cpu_set_t ours;
  CPU_ZERO(&ours);
  ASSERT_EQ(::sched_getaffinity(0, sizeof ours, &ours), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &ours)) ++cpu;  // one there is: we run on it
  const ProcessResult r = run_process(
      {.args = {"Cpus_allowed_list:", "/proc/self/status"}, .cpus = {cpu}, .program = "/bin/grep"});
  ASSERT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_EQ(r.out, "Cpus_allowed_list:\t" + std::to_string(cpu) + "\n");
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
    const ProcessResult r =
        run_process({.args = {"-c", c.script}, .stdout_to = c.to, .program = "/bin/sh"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.summary();
    EXPECT_EQ(r.out, c.out) << r.summary();
  }
}

TEST(Toolbox, AChildStillRunningAtItsLimitIsKilledAndReportedSo) {
  // The child waits for a writer of a FIFO that never gets one.
  const perch_test::TempDir tmp;
  const fs::path fifo = tmp / "never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ProcessResult r =
      run_process({.args = {"-c", "printf started; read x < \"$1\"", "sh", fifo},
                   .limit = std::chrono::milliseconds(200),
                   .program = "/bin/sh"});
  EXPECT_TRUE(r.killed_at_limit) << r.summary();
  EXPECT_EQ(r.signal, SIGKILL) << r.summary();
  EXPECT_EQ(r.out, "started");
}

TEST(Toolbox, ARunWithoutAProgramIsRefused) {
  EXPECT_THROW(run_process({.args = {"x"}}), std::invalid_argument);
}

}  // namespace
