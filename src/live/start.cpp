#include "live/start.hpp"

#include <fcntl.h>
#include <unistd.h>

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

 private:
  int fd_;
};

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
  if (!fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec) || ec) return;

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
