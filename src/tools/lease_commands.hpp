// SPDX-License-Identifier: Apache-2.0
// perch-spool's lease subcommands: lease, ack, release and extend, and for parked messages dead
// and requeue. Each is one library call on a Spool, as the other subcommands are.
#pragma once

#include <CLI/CLI.hpp>

#include "tools/tool_common.hpp"

namespace tools {

Run lease_command(CLI::App& command, const Global& global);
Run ack_command(CLI::App& command, const Global& global);
Run release_command(CLI::App& command, const Global& global);
Run extend_command(CLI::App& command, const Global& global);
Run dead_command(CLI::App& command, const Global& global);
Run requeue_command(CLI::App& command, const Global& global);

}  // namespace tools
