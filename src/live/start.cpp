#include <perch/live/start.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace live::start {

namespace {

namespace fs = std::filesystem;

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

bool is_regular(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Copies the bytes of `source` to `dest`, replacing it. Both are opened with O_NOFOLLOW, so a
// link swapped in after the checks above is never read or written through; a non-blocking open
// keeps a FIFO at either end from stalling us, and anything but a regular file is refused before
// a byte is written.
bool copy_bytes(const fs::path& source, const fs::path& dest) {
  const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!is_regular(in.get())) return false;
  const FileDescriptor out(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!is_regular(out.get()) || ::ftruncate(out.get(), 0) != 0) return false;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// One plain component only: anything else could place the copy outside `dest_dir`.
bool is_plain_file_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool is_symlink_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

void relocate(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
  if (!is_plain_file_name(file_name)) return;
  // Truncating through a link would empty a file outside the directories we were given.
  if (is_symlink_at(source)) return;

  std::error_code ec;
  if (!fs::exists(source, ec) || ec) return;
  const std::uintmax_t size = fs::file_size(source, ec);
  if (ec || size == 0) return;

  // A failure here shows up as a failed copy below.
  fs::create_directories(dest_dir, ec);

  const fs::path dest = dest_dir / fs::path(file_name);
  // Copying onto a planted link would write through it into a file outside `dest_dir`.
  if (is_symlink_at(dest)) return;
  if (!copy_bytes(source, dest)) return;

  // O_NOFOLLOW: a link swapped in for the source since the check above is not truncated through.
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
