#include <perch/live/start.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace live::start {

namespace {

namespace fs = std::filesystem;

// The POSIX forms of the few file-system steps relocation takes; each is small so that another
// platform's form can stand beside it.

// An open file descriptor, closed when it goes out of scope unless closed with close_checked.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // A failed close can be where a failed write-back shows, so the copy's close is checked.
  bool close_checked() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// What identifies a file whatever path reaches it.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct RegularFile {
  FileIdentity identity;
  off_t size;
  mode_t permissions;
};

// O_NOFOLLOW: a link at the source is never read through (nor emptied through, see below); a
// non-blocking open keeps a FIFO from stalling us before it is refused as not a regular file.
FileDescriptor open_source(const fs::path& source) {
  return FileDescriptor(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::optional<RegularFile> regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RegularFile{{st.st_dev, st.st_ino}, st.st_size, st.st_mode & 0777};
}

// Each directory made here is synced into its parent too: a copy whose directory vanishes at a
// crash is no copy. Fails only when a sync fails; a failed creation shows when the directory is
// opened.
bool create_directories_synced(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = dir; !at.empty() && !fs::exists(fs::symlink_status(at, ec));
       at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  fs::create_directories(dir, ec);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::is_directory(fs::symlink_status(*it, ec))) continue;
    const fs::path parent = it->has_parent_path() ? it->parent_path() : fs::path(".");
    const FileDescriptor fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open() || ::fsync(fd.get()) != 0) return false;
  }
  return true;
}

// The destination directory, opened once: its last component must not be a link, so a planted
// link there never sends the copy elsewhere. Trailing slashes would make the kernel follow it.
FileDescriptor open_directory(const fs::path& dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return FileDescriptor(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

enum class Destination { kFree, kReplaceable, kRefused };

// What stands at the destination name: nothing, a regular file that the copy may replace, or
// something it must not (a link, anything but a regular file, the source itself however reached).
Destination destination_at(int dir, const char* name, const FileIdentity& source) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Destination::kFree : Destination::kRefused;
  }
  if (!S_ISREG(st.st_mode) || FileIdentity{st.st_dev, st.st_ino} == source) {
    return Destination::kRefused;
  }
  return Destination::kReplaceable;
}

struct TemporaryFile {
  FileDescriptor fd;
  std::string name;
};

// A new file beside the destination, never one already there. The kernel applies the umask to
// `permissions`, so the copy has at most what the source had.
TemporaryFile create_temporary(int dir, mode_t permissions) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".relocating-";
    for (int i = 0; i < 12; ++i) name += kAlphabet[pick(random)];
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            permissions);
    if (fd >= 0) return TemporaryFile{FileDescriptor(fd), std::move(name)};
    if (errno != EEXIST) break;
  }
  return TemporaryFile{FileDescriptor(-1), {}};
}

bool copy_bytes(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Writes the copy under a temporary name, syncs and closes it, and only then puts it in place of
// the destination, so a failure at any step leaves an earlier destination file as it was.
bool write_copy(int source, const RegularFile& from, int dir, const char* name) {
  auto [out, temporary] = create_temporary(dir, from.permissions);
  if (!out.is_open()) return false;
  const bool written = copy_bytes(source, out.get()) && ::fsync(out.get()) == 0 &&
                       out.close_checked() && ::renameat(dir, temporary.c_str(), dir, name) == 0;
  if (!written) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return false;
  }
  // The new directory entry must be on disk before the source is emptied.
  return ::fsync(dir) == 0;
}

// One plain component only: anything else could place the copy outside `dest_dir`.
bool is_plain_file_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void relocate(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
  if (!is_plain_file_name(file_name)) return;

  const FileDescriptor in = open_source(source);
  if (!in.is_open()) return;
  const std::optional<RegularFile> from = regular_file(in.get());
  if (!from || from->size == 0) return;

  if (!create_directories_synced(dest_dir)) return;
  const FileDescriptor dir = open_directory(dest_dir);
  if (!dir.is_open()) return;

  const std::string name(file_name);
  // A destination that is the source itself (same directory and name, `dir/.`, a link to the
  // source's directory, a hard link, a bind mount) is told by identity, not by spelling: copying
  // onto it and then emptying it would lose every byte.
  if (destination_at(dir.get(), name.c_str(), from->identity) == Destination::kRefused) return;
  if (!write_copy(in.get(), *from, dir.get(), name.c_str())) return;

  // O_NOFOLLOW: a link swapped in for the source since it was opened is not truncated through.
  const FileDescriptor emptied(
      ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
}

}  // namespace

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) noexcept {
  // Path building may allocate; running out of memory is one more failure that stays quiet.
  try {
    relocate(source, dest_dir, file_name);
  } catch (...) {
  }
}

}  // namespace live::start
