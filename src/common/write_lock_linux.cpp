// SPDX-License-Identifier: Apache-2.0
// The write-lock probe on Linux: the kernel's table of record locks, /proc/locks. Asking with
// F_GETLK or F_OFD_GETLK would need a descriptor of the index, and closing it would drop every
// record lock this process holds on the file, those of the engine's own connections in it
// among them. The table shows only the locks of processes in this process's PID namespace: a
// writer in another one (another container on the same machine) is not seen.
#include "common/write_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace common::spool {
namespace {

// A record lock of the table: "1: POSIX  ADVISORY  WRITE 4242 fe:00:1234 120 120", a lock to
// the end of the file read as "EOF"; a request still waiting reads "1: -> POSIX ..." and holds
// nothing. Fields are split on runs of spaces.
struct TableLine {
  std::string_view kind, type, pid, file, start, end;
};

bool split(std::string_view line, TableLine& out) {
  std::string_view fields[8];
  std::size_t count = 0;
  while (count < 8) {
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    const auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (count < 8) return false;
  out = {fields[1], fields[3], fields[4], fields[5], fields[6], fields[7]};
  return true;
}

bool covers(const TableLine& lock, long long byte) {
  long long first = 0;
  if (std::from_chars(lock.start.data(), lock.start.data() + lock.start.size(), first).ec !=
      std::errc{}) {
    return false;
  }
  long long last = byte;
  if (lock.end != "EOF" &&
      std::from_chars(lock.end.data(), lock.end.data() + lock.end.size(), last).ec != std::errc{}) {
    return false;
  }
  return first <= byte && byte <= last;
}

// Reads the whole table into `out`; false when it cannot be read.
bool read_table(std::string& out) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char chunk[16384];
  bool read_all = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      read_all = n == 0;
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return read_all;
}

}  // namespace

WriterSeen WriteLockProbe::ask() {
  struct stat index {};
  if (::stat(index_.c_str(), &index) != 0) return {};
  if (!read_table(table_)) return {};
  // The table names a file "major:minor:inode", the device numbers in hex, but not always those
  // stat gives (a file system with subvolumes numbers its devices apart): the file is known by
  // its inode and by this process's own hold on it, which gives the name the table uses.
  const std::string inode = fmt::format(":{}", index.st_ino);
  const std::string self = fmt::format("{}", ::getpid());
  // Calls `each` with every lock of the table on a file of this inode.
  const auto for_each_lock = [&](const auto& each) {
    std::string_view rest = table_;
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      const std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
      if (line.find(inode) == std::string_view::npos) continue;
      TableLine lock;
      if (!split(line, lock) || !lock.file.ends_with(inode)) continue;
      if (lock.kind == "POSIX" || lock.kind == "OFDLCK") each(lock);
    }
  };
  std::string_view name;
  bool ambiguous = false;
  for_each_lock([&](const TableLine& lock) {
    if (lock.pid != self || !covers(lock, kInUseByte)) return;
    ambiguous = ambiguous || (!name.empty() && name != lock.file);
    name = lock.file;
  });
  if (ambiguous) return {};
  // Without a hold of its own to go by (its connection closed), the name stat gives is tried:
  // a writer found there is one, but finding none tells nothing.
  const std::string from_stat =
      fmt::format("{:02x}:{:02x}{}", major(index.st_dev), minor(index.st_dev), inode);
  const bool known = !name.empty();
  if (!known) name = from_stat;
  WriterSeen seen{known ? Writer::none : Writer::unknown, 0};
  for_each_lock([&](const TableLine& lock) {
    if (lock.file != name || lock.type != "WRITE" || !covers(lock, kWriteLockByte)) return;
    // An open-file-description lock has no owning process and reads -1.
    std::int64_t holder = 0;
    (void)std::from_chars(lock.pid.data(), lock.pid.data() + lock.pid.size(), holder);
    seen = {Writer::writing, holder > 0 ? holder : 0};
  });
  return seen;
}

}  // namespace common::spool
