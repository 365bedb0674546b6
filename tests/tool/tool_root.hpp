// SPDX-License-Identifier: Apache-2.0
// A spool root under a fresh directory, and perch-spool pointed at it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "tool/run_tool.hpp"

namespace perch_test {

struct Root {
  TempDir tmp;
  std::filesystem::path root = tmp / "root";
  ToolResult run(std::vector<std::string> args, std::optional<std::string> input = {}) const {
    args.insert(args.begin(), {"--root", root.string()});
    return run_tool(ToolRun{.args = std::move(args), .input = std::move(input)});
  }
  // The run, which must succeed and write nothing to standard error.
  ToolResult ok(std::vector<std::string> args, std::optional<std::string> input = {}) const {
    auto result = run(std::move(args), std::move(input));
    EXPECT_EQ(result.exit_code, 0) << result.summary();
    EXPECT_EQ(result.err, "");
    return result;
  }
  // A perch is UTF-8, which a std::string path would read in the ANSI code page on Windows.
  std::filesystem::path file(const std::string& perch) const {
    return root / utf8_path(perch) / "spool.db";
  }
};

}  // namespace perch_test
