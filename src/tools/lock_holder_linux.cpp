// SPDX-License-Identifier: Apache-2.0
#include "tools/lock_holder.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>

namespace tools {

namespace {

// Where the engine's write-ahead-log index keeps its locks (sqlite3.c: WALINDEX_LOCK_OFFSET), and
// the write lock's slot among them (WAL_WRITE_LOCK): part of the file format, fixed.
constexpr long long kWriteLockByte = 120;

}  // namespace

// Read from /proc/locks, not asked with F_GETLK: that needs a descriptor of the -shm file, and
// closing it would drop every record lock this process holds on the file, those of the engine's
// own connections in it among them.
std::optional<std::int64_t> write_lock_holder(const std::filesystem::path& spool_file) {
  struct stat shm {};
  if (::stat((spool_file.string() + "-shm").c_str(), &shm) != 0) return std::nullopt;
  // The kernel names a file "major:minor:inode", the device numbers in hex.
  std::ostringstream name;
  name << std::hex << std::setfill('0') << std::setw(2) << major(shm.st_dev) << ':' << std::setw(2)
       << minor(shm.st_dev) << ':' << std::dec << shm.st_ino;
  std::ifstream locks("/proc/locks");
  // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 120 120"; a lock to the end reads "EOF".
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, type, pid, file, start, end;
    if (!(fields >> number >> kind >> mode >> type >> pid >> file >> start >> end)) continue;
    if (kind != "POSIX" || type != "WRITE" || file != name.str()) continue;
    try {
      const long long first = std::stoll(start);
      const long long last = end == "EOF" ? kWriteLockByte : std::stoll(end);
      const long long holder = std::stoll(pid);
      // A holder in a PID namespace we cannot see reads as 0 or less.
      if (first <= kWriteLockByte && kWriteLockByte <= last && holder > 0) return holder;
    } catch (...) {
      // A line this reading does not understand names no holder.
    }
  }
  return std::nullopt;
}

}  // namespace tools
