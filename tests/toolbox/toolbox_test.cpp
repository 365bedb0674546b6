// The tests' own toolbox (tests/support): what it reports must be what is there, or every test
// built on it would pass or fail for the wrong reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using perch_test::ProcessResult;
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

ProcessResult as_role(const std::string& role, std::optional<std::string> input = {},
                      std::vector<std::string> env = {}, const fs::path& cwd = {}) {
  env.push_back(perch_test::role_entry(role, ""));
  return run_process({.input = std::move(input),
                      .env = std::move(env),
                      .cwd = cwd,
                      .program = perch_test::utf8(perch_test::self_executable())});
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

TEST(Toolbox, ARunWithoutAProgramIsRefused) {
  EXPECT_THROW(run_process({.args = {"x"}}), std::invalid_argument);
}

}  // namespace
