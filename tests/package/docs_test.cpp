// SPDX-License-Identifier: Apache-2.0
// The documentation against the tree: the code it shows is the examples' own code, and every
// link between its pages lands on a file and a heading that exist.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = PERCH_SOURCE_DIR;

// The Markdown files a reader meets: the two at the top and every page under docs/.
std::vector<fs::path> markdown_files() {
  std::vector<fs::path> files = {"README.md", "ARCHITECTURE.md"};
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(fs::relative(entry.path(), kSource));
  }
  return files;
}

// Lines outside fenced code blocks, where a "#" starts a heading and "](" a link.
std::vector<std::string> prose_lines(const std::string& text) {
  std::vector<std::string> lines;
  bool in_code = false;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    from = end + 1;
    if (line.starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (!in_code) lines.push_back(std::move(line));
  }
  return lines;
}

// A heading's anchor as GitHub makes it: lower case, punctuation but '-' and '_' dropped,
// spaces made '-', and "-1", "-2"... after a repeated one.
std::string slug(const std::string& heading) {
  std::string out;
  for (const char c : heading) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || u >= 0x80) {
      out += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

std::set<std::string> anchors_of(const std::string& text) {
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const std::string& line : prose_lines(text)) {
    if (line.starts_with('#')) {
      const std::size_t start = line.find_first_not_of('#');
      if (start == std::string::npos || line[start] != ' ') continue;
      const std::string base = slug(line.substr(start + 1));
      const int n = seen[base]++;
      anchors.insert(n == 0 ? base : base + "-" + std::to_string(n));
    }
    // An anchor set by hand: <a id="name"></a>.
    for (std::size_t at = line.find("<a id=\""); at != std::string::npos;
         at = line.find("<a id=\"", at + 1)) {
      const std::size_t end = line.find('"', at + 7);
      if (end != std::string::npos) anchors.insert(line.substr(at + 7, end - at - 7));
    }
  }
  return anchors;
}

TEST(Docs, EveryLinkBetweenThePagesLandsOnAFileAndAHeading) {
  std::map<fs::path, std::set<std::string>> anchors;
  const std::vector<fs::path> files = markdown_files();
  ASSERT_GE(files.size(), 9u) << "README.md, ARCHITECTURE.md and the pages under docs/";
  for (const fs::path& file : files) {
    anchors[file.lexically_normal()] = anchors_of(perch_test::read_file(kSource / file));
  }
  int links = 0;
  for (const fs::path& file : files) {
    for (const std::string& line : prose_lines(perch_test::read_file(kSource / file))) {
      for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at)) {
        at += 2;
        const std::size_t end = line.find(')', at);
        ASSERT_NE(end, std::string::npos) << file << ": " << line;
        const std::string target = line.substr(at, end - at);
        if (target.starts_with("http://") || target.starts_with("https://")) continue;
        ++links;
        const std::size_t hash = target.find('#');
        const std::string path_part = target.substr(0, hash);
        const fs::path linked =
            path_part.empty() ? file : (file.parent_path() / path_part).lexically_normal();
        EXPECT_TRUE(fs::exists(kSource / linked)) << file << " links to a missing " << target;
        if (hash == std::string::npos) continue;
        const auto page = anchors.find(linked);
        ASSERT_NE(page, anchors.end())
            << file << " links into " << linked << ", which is not one of the pages";
        EXPECT_TRUE(page->second.contains(target.substr(hash + 1)))
            << file << " links to " << target << ", a heading that " << linked << " lacks";
      }
    }
  }
  EXPECT_GT(links, 50);
}

// The fenced block of `language` that follows `marker` in `text`, or nothing.
std::string block_after(const std::string& text, const std::string& marker,
                        const std::string& language) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::string fence = "```" + language + "\n";
  const std::size_t start = text.find(fence, at);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("\n```\n", start);
  if (end == std::string::npos) return {};
  return text.substr(start + fence.size(), end + 1 - start - fence.size());
}

// The README's first program is examples/first_program.cpp from its first include line to its end,
// which the tests build and run: what a reader copies compiles against the API as it is.
TEST(Docs, TheReadmesFirstProgramIsTheExampleFile) {
  const std::string readme = perch_test::read_file(kSource / "README.md");
  const std::string program = perch_test::read_file(kSource / "examples" / "first_program.cpp");
  const std::size_t include = program.find("\n#include ");
  ASSERT_NE(include, std::string::npos);
  EXPECT_EQ(block_after(readme, "## A first program", "cpp"), program.substr(include + 1));
}

// docs/library.md shows excerpts of the tour as the way to use the library; they must stay the
// program's own code.
TEST(Docs, TheToursExcerptsAreTheProgramsCode) {
  const std::string page = perch_test::read_file(kSource / "docs" / "library.md");
  const std::string program = perch_test::read_file(kSource / "examples" / "tour.cpp");
  ASSERT_FALSE(program.empty());
  const std::size_t section = page.find("\n## A tour\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t section_end = page.find("\n## ", section + 1);
  int excerpts = 0;
  for (std::size_t at = page.find("```cpp\n", section); at < section_end;
       at = page.find("```cpp\n", at)) {
    at += 7;
    const std::size_t end = page.find("```\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string excerpt = page.substr(at, end - at);
    EXPECT_NE(program.find(excerpt), std::string::npos) << "not in examples/tour.cpp:\n" << excerpt;
    ++excerpts;
    at = end;
  }
  EXPECT_GT(excerpts, 0);
}

// docs/watcher.md shows the Asio reader's loop as the way to read many perches from an event
// loop; it must stay the example's own code.
TEST(Docs, TheWatcherPagesExcerptIsTheAsioReadersCode) {
  const std::string page = perch_test::read_file(kSource / "docs" / "watcher.md");
  const std::string program = perch_test::read_file(kSource / "examples" / "asio_reader.cpp");
  ASSERT_FALSE(program.empty());
  const std::string excerpt = block_after(page, "## In an event loop", "cpp");
  ASSERT_FALSE(excerpt.empty()) << "no cpp block under \"## In an event loop\"";
  EXPECT_NE(program.find(excerpt), std::string::npos) << "not in examples/asio_reader.cpp:\n"
                                                      << excerpt;
}

}  // namespace
