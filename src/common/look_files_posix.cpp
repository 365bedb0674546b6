// SPDX-License-Identifier: Apache-2.0
// The removal runs in a child process. A process's locks on a file go with any descriptor of that
// file it closes, so one that opened the spool file to take its lock would, on closing it, take
// away the locks of the engine's other connections in the same process. The child's locks and
// closes are its own, and to it the parent's connections are another process's, which the
// engine's lock sees.
#include "common/look_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <system_error>

namespace common::spool {
namespace {

// The engine's lock bytes in the database file (its unix VFS): the pending byte and the range of
// the shared lock; its exclusive lock write-locks both. In write-ahead-log mode every connection
// keeps its shared lock for as long as it is open, and takes it before it opens the log or its
// index, so while the exclusive lock is held no connection uses them or can start to. It is the
// lock the engine itself holds when its last connection removes them.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

bool missing(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

// Which of the two files to remove once no connection has the spool open.
struct Removal {
  bool log = false;    // only when it holds no frame: a log with frames is the engine's to bring in
  bool index = false;  // it holds nothing that lasts: the next connection rebuilds it from the log
};

// In the child, async-signal-safe calls only. The exclusive lock needs a descriptor that may
// write, so a process that may not write the spool file removes nothing: a writer's next open
// clears what it may not write. The lock is held until the child exits.
[[noreturn]] void remove_in_child(const std::string& db, const std::string& wal,
                                  const std::string& shm, Removal removal) {
  const int file = ::open(db.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct flock exclusive {};
  exclusive.l_type = F_WRLCK;
  exclusive.l_whence = SEEK_SET;
  exclusive.l_start = kPendingByte;
  exclusive.l_len = kSharedFirst + kSharedSize - kPendingByte;
  if (file < 0 || ::fcntl(file, F_SETLK, &exclusive) != 0) ::_exit(1);
  struct stat status {};
  if (removal.log && ::lstat(wal.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size == 0) {
    (void)::unlink(wal.c_str());
  }
  if (removal.index && ::lstat(shm.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    (void)::unlink(shm.c_str());
  }
  ::_exit(0);
}

// Runs the removal in a child process and waits for it; the child takes no signal of the
// parent's handlers, since all are blocked until it exits.
void remove_in_child_process(const std::string& db, Removal removal) {
  const std::string wal = db + "-wal";
  const std::string shm = db + "-shm";
  sigset_t all{};
  sigset_t was{};
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &was) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) remove_in_child(db, wal, shm, removal);
  (void)::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  if (child < 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// The spool file's path as the engine names the two beside it: beside the file a link leads to.
// One lstat tells the usual case, a plain file, without resolving every component; the path is
// made absolute, since a look's removal may come after a change of directory. Nothing when there
// is no spool file.
std::optional<std::string> spool_file_text(const std::filesystem::path& spool_file) {
  struct stat status {};
  if (::lstat(spool_file.c_str(), &status) != 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path file = S_ISLNK(status.st_mode)
                                         ? std::filesystem::canonical(spool_file, ec)
                                         : std::filesystem::absolute(spool_file, ec);
  return ec ? spool_file.string() : file.string();
}

}  // namespace

LookCompanions companions_before_look(const std::filesystem::path& spool_file) {
  const std::string db = spool_file_text(spool_file).value_or(spool_file.string());
  return LookCompanions{db, missing(db + "-wal"), missing(db + "-shm")};
}

void remove_look_companions(const LookCompanions& c) noexcept {
  if (!c.wal_missing && !c.shm_missing) return;
  try {
    const std::string db = c.spool_file.string();
    if ((!c.wal_missing || missing(db + "-wal")) && (!c.shm_missing || missing(db + "-shm"))) {
      return;
    }
    remove_in_child_process(db, Removal{c.wal_missing, c.shm_missing});
  } catch (...) {
    // Out of memory for the paths: the files stay, as the engine left them.
  }
}

void clear_unwritable_companions(const std::filesystem::path& spool_file) noexcept {
  try {
    const auto file = spool_file_text(spool_file);
    if (!file) return;  // no spool file yet: nothing beside it to clear
    const std::string& db = *file;
    const Removal removal{!writable(db + "-wal"), !writable(db + "-shm")};
    if (removal.log || removal.index) remove_in_child_process(db, removal);
  } catch (...) {
    // Out of memory for the paths: the engine reports what it finds.
  }
}

}  // namespace common::spool
