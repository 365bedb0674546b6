// SPDX-License-Identifier: Apache-2.0
#include "live/file_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace live::start::steps {

namespace fs = std::filesystem;

namespace {

int fd(const Handle& handle) noexcept { return static_cast<int>(handle.native()); }

int fd_of(const Directory& dir) noexcept { return fd(dir.handle); }

FileIdentity identity_of(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

bool Handle::close_native(std::intptr_t native) noexcept {
  return ::close(static_cast<int>(native)) == 0;
}

// O_NOFOLLOW: a link at the source is never read through (nor emptied through, see below); a
// non-blocking open keeps a FIFO from stalling us before it is refused as not a regular file.
Handle open_source(const fs::path& source) {
  return Handle(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::optional<RegularFile> regular_file(const Handle& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RegularFile{identity_of(st), static_cast<std::uint64_t>(st.st_size),
                     static_cast<unsigned>(st.st_mode & 0777)};
}

// Each directory made here is synced into its parent too: a copy whose directory vanishes at a
// crash is no copy.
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
    const Handle handle(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.is_open() || ::fsync(fd(handle)) != 0) return false;
  }
  return true;
}

// Trailing slashes would make the kernel follow a link at the last component.
std::optional<Directory> open_directory(const fs::path& dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  Handle handle(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.is_open()) return std::nullopt;
  return Directory{std::move(handle), dir};
}

Destination destination_at(const Directory& dir, const std::string& name,
                           const FileIdentity& source) {
  struct stat st {};
  if (::fstatat(fd_of(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Destination::kFree : Destination::kRefused;
  }
  if (!S_ISREG(st.st_mode) || identity_of(st) == source) return Destination::kRefused;
  return Destination::kReplaceable;
}

NewFile create_new(const Directory& dir, const std::string& name, unsigned permissions) {
  const int created =
      ::openat(fd_of(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               static_cast<mode_t>(permissions));
  const bool taken = created < 0 && errno == EEXIST;
  return NewFile{Handle(created), taken};
}

bool copy_bytes(const Handle& in, const Handle& out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd(in), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd(out), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

bool sync(const Handle& file) { return ::fsync(fd(file)) == 0; }

bool rename_within(const Directory& dir, const std::string& from, const std::string& to) {
  return ::renameat(fd_of(dir), from.c_str(), fd_of(dir), to.c_str()) == 0;
}

void remove_within(const Directory& dir, const std::string& name) {
  ::unlinkat(fd_of(dir), name.c_str(), 0);
}

bool sync_directory(const Directory& dir) { return ::fsync(fd_of(dir)) == 0; }

// O_NOFOLLOW: a link swapped in for the source since it was opened is not truncated through.
void empty_source(const fs::path& source) {
  const Handle emptied(
      ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
}

}  // namespace live::start::steps
