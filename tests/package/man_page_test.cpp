// SPDX-License-Identifier: Apache-2.0
// The man pages against the programs: each names every subcommand and option that the programs'
// own --help names, and holds the sections no --help does. The pages are read as roff, with the
// escapes and font changes undone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "support/lines.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using perch_test::lines_of;
using perch_test::ProcessResult;
using perch_test::ProcessRun;
using perch_test::run_process;

std::string help_of(const char* program, std::vector<std::string> args) {
  args.emplace_back("--help");
  const ProcessResult result = run_process(ProcessRun{.args = args, .program = program});
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  return result.out;
}

// What a --help lists, read the way a person reads it: under each "Heading:" line, entries
// indented by two spaces, each starting with its names ("-q,--quiet", "PERCH"). Description
// lines of a long entry are indented further and name nothing. The parent's options, which a
// subcommand's help repeats under "Options of ...", are left out.
struct Listed {
  std::vector<std::string> subcommands;
  std::vector<std::string> names;  // options and positionals
};

Listed listed_in(const std::string& help) {
  Listed listed;
  std::string heading;
  for (const std::string& line : lines_of(help)) {
    if (!line.empty() && line.back() == ':' && line.front() != ' ') {
      heading = line;
      continue;
    }
    if (!line.starts_with("  ") || line.starts_with("   ") || heading.starts_with("Options of ")) {
      continue;
    }
    const std::string first = line.substr(2, line.find(' ', 2) - 2);
    if (heading == "Subcommands:") {
      listed.subcommands.push_back(first);
      continue;
    }
    for (std::size_t from = 0; from <= first.size();) {
      std::size_t comma = first.find(',', from);
      if (comma == std::string::npos) comma = first.size();
      listed.names.push_back(first.substr(from, comma - from));
      from = comma + 1;
    }
  }
  return listed;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A page's roff as the words it shows: "\-" is "-", font changes and "\&" show nothing.
std::string shown(std::string roff) {
  for (const std::string_view font : {"\\fB", "\\fI", "\\fR", "\\fP", "\\,", "\\/", "\\&"}) {
    replace_all(roff, font, "");
  }
  replace_all(roff, "\\-", "-");
  replace_all(roff, "\\e", "\\");
  return roff;
}

// The page's text from a heading request (".SH", ".SS") to the next of the same level or above.
std::string part(const std::string& text, const std::string& heading) {
  const std::string page = "\n" + text;  // a heading may be the first line
  const std::size_t at = page.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const std::size_t start = at + heading.size() + 2;
  std::size_t end = page.find("\n.SH ", start);
  if (heading.starts_with(".SS ")) end = std::min(end, page.find("\n.SS ", start));
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string page_of(const std::string& name) {
  const fs::path page = fs::path(PERCH_MAN_DIR) / (name + ".1");
  std::string roff = perch_test::read_file(page);
  EXPECT_FALSE(roff.empty()) << page;
  // What is installed is the compressed page: it must be this one.
  const ProcessResult unzipped =
      run_process(ProcessRun{.args = {"-dc", page.string() + ".gz"}, .program = PERCH_GZIP});
  EXPECT_EQ(unzipped.exit_code, 0) << unzipped.summary();
  EXPECT_EQ(unzipped.out, roff) << page << ".gz is not the page made beside it";
  return roff;
}

// groff reads the page without a warning, where it is installed.
void expect_clean_roff(const std::string& name) {
  const std::string groff = PERCH_GROFF;
  if (groff.empty()) return;
  const fs::path page = fs::path(PERCH_MAN_DIR) / (name + ".1");
  const ProcessResult result = run_process(
      ProcessRun{.args = {"-man", "-Tutf8", "-ww", "-z", page.string()}, .program = groff});
  EXPECT_EQ(result.exit_code, 0) << result.summary();
  EXPECT_EQ(result.err, "") << name << ": groff warns";
}

TEST(ManPages, PerchSpoolHoldsEverySubcommandWithItsOptionsAsItsHelpHasThem) {
  const std::string page = shown(page_of("perch-spool"));
  const Listed top = listed_in(help_of(PERCH_SPOOL_EXE, {}));
  ASSERT_GE(top.subcommands.size(), 8u) << "the help's subcommands were not found";
  for (const std::string& name : top.names) {
    EXPECT_NE(part(page, ".SH OPTIONS").find(name), std::string::npos) << name;
  }
  const std::string subcommands = part(page, ".SH SUBCOMMANDS");
  const std::string synopsis = part(page, ".SH SYNOPSIS");
  for (const std::string& subcommand : top.subcommands) {
    SCOPED_TRACE(subcommand);
    const std::string help = help_of(PERCH_SPOOL_EXE, {subcommand});
    const std::string section = part(subcommands, ".SS \"" + subcommand + "\"");
    ASSERT_FALSE(section.empty()) << "no section of its own";
    const Listed own = listed_in(help);
    ASSERT_FALSE(own.names.empty());
    for (const std::string& name : own.names) {
      EXPECT_NE(section.find(name), std::string::npos) << name << " is not in:\n" << section;
    }
    // Its description and its usage, word for word.
    const std::vector<std::string> lines = lines_of(help);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(section.find(lines[0]), std::string::npos) << lines[0];
    ASSERT_TRUE(lines[1].starts_with("Usage: perch-spool ")) << lines[1];
    const std::string usage = lines[1].substr(std::string_view("Usage: perch-spool ").size());
    EXPECT_NE(synopsis.find("perch-spool " + usage), std::string::npos) << usage;
  }
  // What no --help says.
  EXPECT_NE(part(page, ".SH \"EXIT STATUS\"").find(".B 2"), std::string::npos);
  EXPECT_NE(part(page, ".SH ENVIRONMENT").find("PERCH_SPOOL_ROOT"), std::string::npos);
  EXPECT_NE(part(page, ".SH FILES").find("ROOT/PERCH/spool.db"), std::string::npos);
  EXPECT_FALSE(part(page, ".SH EXAMPLES").empty());
  expect_clean_roff("perch-spool");
}

// Every example runs a subcommand the program has, with options that subcommand or the program
// takes, so an option renamed or removed cannot live on in the page.
TEST(ManPages, PerchSpoolsExamplesUseOnlyWhatTheProgramTakes) {
  const std::string page = shown(page_of("perch-spool"));
  const Listed top = listed_in(help_of(PERCH_SPOOL_EXE, {}));
  int examples = 0;
  for (const std::string& line : lines_of(part(page, ".SH EXAMPLES"))) {
    if (!line.starts_with("perch-spool ")) continue;
    ++examples;
    std::vector<std::string> words;
    for (std::size_t from = 0; from < line.size();) {
      const std::size_t end = std::min(line.find(' ', from), line.size());
      words.push_back(line.substr(from, end - from));
      from = end + 1;
    }
    std::string subcommand;
    for (const std::string& word : words) {
      if (std::ranges::find(top.subcommands, word) != top.subcommands.end()) {
        subcommand = word;
        break;
      }
    }
    ASSERT_FALSE(subcommand.empty()) << "no subcommand in: " << line;
    const Listed own = listed_in(help_of(PERCH_SPOOL_EXE, {subcommand}));
    for (const std::string& word : words) {
      if (!word.starts_with('-')) continue;
      const bool known = std::ranges::find(own.names, word) != own.names.end() ||
                         std::ranges::find(top.names, word) != top.names.end();
      EXPECT_TRUE(known) << word << " in: " << line;
    }
  }
  EXPECT_GE(examples, 5);
}

TEST(ManPages, PerchSelfcheckHoldsEveryOptionAndItsExitStatuses) {
  const std::string page = shown(page_of("perch-selfcheck"));
  const Listed help = listed_in(help_of(PERCH_SELFCHECK_EXE, {}));
  ASSERT_GE(help.names.size(), 15u);
  for (const std::string& name : help.names) {
    EXPECT_NE(page.find(name), std::string::npos) << name;
  }
  const std::string exit_status = part(page, ".SH \"EXIT STATUS\"");
  EXPECT_NE(exit_status.find(".B 0"), std::string::npos) << exit_status;
  EXPECT_NE(exit_status.find(".B 101"), std::string::npos) << exit_status;
  expect_clean_roff("perch-selfcheck");
}

}  // namespace
