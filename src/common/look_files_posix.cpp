// SPDX-License-Identifier: Apache-2.0
// The check runs in a child process. A process's locks on a file go with any descriptor of that
// file it closes, so one that opened the log index to test its locks would, on closing it, take
// away the locks of the engine's other connections in the same process. The child's locks and
// closes are its own, and to it the parent's connections are another process's, which the
// engine's lock test sees.
#include "common/look_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

namespace common::spool {
namespace {

// The engine's lock bytes (its unix VFS): in the index, the byte that every connection using it
// holds a read lock on while it does, and that a new one finds write-locked while the first
// connection sets the index up, when it waits; in the database file, the range of the shared
// lock, which an exclusive lock covers with a write lock.
constexpr off_t kIndexInUseByte = 128;
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

bool missing(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool lock(int fd, short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return ::fcntl(fd, F_SETLK, &range) == 0;
}

// In the child, async-signal-safe calls only. The locks are held until it exits: while the index
// is write-locked no connection can start to use it, and while the shared range is read-locked
// none can take the file in exclusive locking mode.
[[noreturn]] void remove_in_child(const std::string& db, const std::string& wal,
                                  const std::string& shm, const LookCompanions& c) {
  const int index = ::open(shm.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (index < 0 || !lock(index, F_WRLCK, kIndexInUseByte, 1)) ::_exit(1);
  const int file = ::open(db.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0 || !lock(file, F_RDLCK, kSharedFirst, kSharedSize)) ::_exit(1);
  // A log no connection uses and that holds no frame is nothing but a name.
  struct stat log {};
  if (c.wal_missing && ::lstat(wal.c_str(), &log) == 0 && S_ISREG(log.st_mode) &&
      log.st_size == 0) {
    (void)::unlink(wal.c_str());
  }
  // The index holds nothing that lasts: the next connection rebuilds it from the log.
  struct stat made {};
  if (c.shm_missing && ::fstat(index, &made) == 0 && S_ISREG(made.st_mode)) {
    (void)::unlink(shm.c_str());
  }
  ::_exit(0);
}

// Runs `body` in a child process and waits for it; the child takes no signal of the parent's
// handlers, since all are blocked until it exits.
template <typename Body>
void in_child(const Body& body) {
  sigset_t all{};
  sigset_t was{};
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &was) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) body();
  (void)::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (child < 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// In the child. The exclusive lock (pending and shared ranges write-locked) is taken only when
// no connection holds the file: each keeps its shared lock for as long as it is open in
// write-ahead-log mode. While it is held no connection can start.
[[noreturn]] void clear_in_child(const std::string& db, const std::string& wal,
                                 const std::string& shm) {
  const int file = ::open(db.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (file < 0 || !lock(file, F_WRLCK, kPendingByte, kSharedFirst + kSharedSize - kPendingByte)) {
    ::_exit(1);
  }
  struct stat log {};
  if (!writable(wal) && ::lstat(wal.c_str(), &log) == 0 && S_ISREG(log.st_mode) &&
      log.st_size == 0) {
    (void)::unlink(wal.c_str());
  }
  struct stat index {};
  if (!writable(shm) && ::lstat(shm.c_str(), &index) == 0 && S_ISREG(index.st_mode)) {
    (void)::unlink(shm.c_str());
  }
  ::_exit(0);
}

}  // namespace

LookCompanions companions_before_look(const std::filesystem::path& spool_file) {
  // The engine puts the two beside the file a link leads to.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(spool_file, ec);
  if (ec) file = spool_file;
  const std::string db = file.string();
  return LookCompanions{file, missing(db + "-wal"), missing(db + "-shm")};
}

void remove_look_companions(const LookCompanions& c) noexcept {
  if (!c.wal_missing && !c.shm_missing) return;
  try {
    const std::string db = c.spool_file.string();
    const std::string wal = db + "-wal";
    const std::string shm = db + "-shm";
    if ((!c.wal_missing || missing(wal)) && (!c.shm_missing || missing(shm))) return;
    in_child([&] { remove_in_child(db, wal, shm, c); });
  } catch (...) {
    // Out of memory for the paths: the files stay, as the engine left them.
  }
}

void clear_unwritable_companions(const std::filesystem::path& spool_file) noexcept {
  try {
    std::error_code ec;
    std::filesystem::path file = std::filesystem::canonical(spool_file, ec);
    if (ec) return;  // no spool file yet: nothing beside it to clear
    const std::string db = file.string();
    const std::string wal = db + "-wal";
    const std::string shm = db + "-shm";
    if (writable(wal) && writable(shm)) return;
    in_child([&] { clear_in_child(db, wal, shm); });
  } catch (...) {
    // Out of memory for the paths: the engine reports what it finds.
  }
}

}  // namespace common::spool
