// SPDX-License-Identifier: Apache-2.0
// Who holds a spool's write lock, for the line that reports a busy spool: the library's write-lock
// probe, where the system names the holder (Linux, from /proc/locks). Windows gives no owner of a
// file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tools {

// The process id of the process holding the write lock of the spool file `spool_file` now, when
// the system can tell; nothing when the lock is free, its holder cannot be told (another PID
// namespace, another machine over a network file system, a system without /proc/locks) or the
// -shm file is not there.
std::optional<std::int64_t> write_lock_holder(const std::filesystem::path& spool_file);

}  // namespace tools
