// SPDX-License-Identifier: Apache-2.0
// What a read-only look leaves beside a spool file. The engine reads a write-ahead-log file only
// through its log ("-wal") and the log's index ("-shm"), and makes both when they are missing,
// even for a connection that may only read; made by a look, they belong to whoever looked, and
// the spool's owner may then be unable to write them. A look that made them removes them once
// its connection has closed, when the engine's own locks show that nothing else uses them.
#pragma once

#include <filesystem>

namespace common::spool {

// Which of the two files were missing before a look opened the spool file.
struct LookCompanions {
  std::filesystem::path spool_file;
  bool wal_missing = false;
  bool shm_missing = false;
};

// What is beside `spool_file` now, before the engine opens it.
[[nodiscard]] LookCompanions companions_before_look(const std::filesystem::path& spool_file);

// Removes what the look made, now that its connection is closed, if no connection has the spool
// open: the engine's exclusive lock on the spool file can be taken, which needs a process that
// may write the file (one that may not leaves them, for a writer's next open to clear). The log
// goes only when it holds nothing (a connection that may only read never writes it), the index
// only when the look found it missing. Anything else is left as it is; so is everything on
// Windows, where the engine's files are not owned by whoever made them.
void remove_look_companions(const LookCompanions& companions) noexcept;

// Before a connection that may write opens `spool_file`: a log or index beside it that this
// process may not write (left by another user's look, or a look in progress when this user's
// connection came, before these were removed) would make the engine open the spool read-only.
// When no connection has the spool open (its exclusive lock can be taken), such an index is
// removed, and such a log too when it holds nothing, so that the engine makes them anew as the
// writer's. A log holding frames is left: only the engine may bring them into the file.
void clear_unwritable_companions(const std::filesystem::path& spool_file) noexcept;

}  // namespace common::spool
