// SPDX-License-Identifier: Apache-2.0
// perch-spool as a child process: the process runner of tests/support under the tool's names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace perch_test {

using ToolRun = ProcessRun;  // runs perch-spool unless it names another program
using ToolResult = ProcessResult;

inline ToolResult run_tool(const ToolRun& run) { return run_process(run); }

// The common case: perch-spool with these arguments and nothing on standard input.
inline ToolResult spool_tool(std::vector<std::string> args) {
  return run_tool(ToolRun{.args = std::move(args)});
}

}  // namespace perch_test
