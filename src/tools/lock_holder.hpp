// SPDX-License-Identifier: Apache-2.0
// Who holds a spool's write lock, for the line that reports a busy spool. The engine takes the
// write lock of a spool in write-ahead-log mode as a lock on one byte of its -shm file; on POSIX
// that is a process-associated record lock, whose owner Linux lists in /proc/locks
// (lock_holder_linux.cpp). Windows gives no owner of a file lock (lock_holder_windows.cpp).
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
