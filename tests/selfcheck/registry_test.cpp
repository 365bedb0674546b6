// SPDX-License-Identifier: Apache-2.0
// The registry of perch-selfcheck: thirteen unique checks, each recorded where it is defined.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry.hpp"
#include "support/files.hpp"
#include "support/lines.hpp"

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

TEST(Registry, HoldsThirteenUniqueChecksInByteOrder) {
  std::set<std::string_view> names;
  for (const auto& check : perch::kRegistry) {
    names.insert(check.name);
    EXPECT_FALSE(check.ignore) << check.name;
    EXPECT_FALSE(check.ignore_message.has_value()) << check.name;
    EXPECT_EQ(check.expected_failure.mode, harness::ExpectedFailure::Mode::none) << check.name;
    EXPECT_EQ(check.kind, harness::CheckKind::unit) << check.name;
    EXPECT_NE(check.entry, nullptr) << check.name;
  }
  EXPECT_EQ(perch::kRegistry.size(), 13u);
  EXPECT_EQ(names.size(), perch::kRegistry.size());
  for (std::size_t i = 1; i < perch::kRegistry.size(); ++i) {
    EXPECT_LT(perch::kRegistry[i - 1].name, perch::kRegistry[i].name);
  }
}

TEST(Registry, EachPositionIsWhereTheFunctionNameStands) {
  for (const auto& check : perch::kRegistry) {
    SCOPED_TRACE(std::string(check.name));
    const std::string short_name(check.name.substr(check.name.rfind("::") + 2));
    const auto lines = perch_test::lines_of(perch_test::read_file(
        std::string(PERCH_SOURCE_DIR) + "/" + std::string(check.source_path)));
    ASSERT_GE(lines.size(), check.start_line) << "no such line in " << check.source_path;
    const std::string& line = lines[check.start_line - 1];
    const std::size_t at = check.start_col - 1;
    ASSERT_EQ(line.substr(at, short_name.size()), short_name)
        << check.source_path << ":" << check.start_line << " reads: " << line;
    EXPECT_TRUE(at == 0 || !is_identifier_char(line[at - 1])) << line;
    // The definition, not a call or a declaration: PERCH_CHECK(name) {
    EXPECT_EQ(line.substr(0, at).ends_with("PERCH_CHECK("), true) << "not the definition: " << line;
    EXPECT_EQ(line.substr(at + short_name.size(), 3), ") {") << "not the definition: " << line;
    EXPECT_EQ(check.end_line, check.start_line);
    EXPECT_EQ(check.end_col, check.start_col + short_name.size());
    // The module path of the name is the namespace of the file that defines it.
    const std::string module(check.name.substr(0, check.name.find("::tests::")));
    std::string dir = module;
    for (std::size_t p; (p = dir.find("::")) != std::string::npos;) dir.replace(p, 2, "/");
    EXPECT_EQ(check.source_path.substr(0, 4 + dir.size()), "src/" + dir) << check.source_path;
  }
}

}  // namespace
