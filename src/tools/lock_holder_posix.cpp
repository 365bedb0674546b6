// SPDX-License-Identifier: Apache-2.0
#include "tools/lock_holder.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tools {

namespace {

// Where the engine's write-ahead-log index keeps its locks (sqlite3.c: WALINDEX_LOCK_OFFSET), and
// the write lock's slot among them (WAL_WRITE_LOCK): part of the file format, fixed.
constexpr off_t kWriteLockByte = 120;

}  // namespace

std::optional<std::int64_t> write_lock_holder(const std::filesystem::path& spool_file) {
  const std::filesystem::path shm = spool_file.string() + "-shm";
  // O_NONBLOCK: whatever is planted at the name, the open must not wait.
  const int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kWriteLockByte;
  probe.l_len = 1;
  const int got = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  // An open file description lock has no owner process (-1); one in a PID namespace we cannot
  // see reads as 0.
  if (got != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) return std::nullopt;
  return static_cast<std::int64_t>(probe.l_pid);
}

}  // namespace tools
