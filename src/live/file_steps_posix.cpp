// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

#include "live/file_steps.hpp"

namespace live::start::steps {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryPrefix = ".relocating-";
constexpr std::string_view kTemporaryAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryRandom = 12;

int fd(const Handle& handle) noexcept { return static_cast<int>(handle.native()); }

int fd_of(const Directory& dir) noexcept { return fd(dir.handle); }

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

std::unexpected<std::error_code> failure() noexcept { return std::unexpected(last_error()); }

Result<void> checked(int result) noexcept {
  if (result != 0) return failure();
  return {};
}

FileIdentity identity_of(const struct stat& st) noexcept {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens without following a link at the last component, without blocking on a FIFO, and without
// becoming a terminal's controlling process.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string temporary_name(std::mt19937_64& random) {
  std::uniform_int_distribution<std::size_t> pick(0, kTemporaryAlphabet.size() - 1);
  std::string name(kTemporaryPrefix);
  for (std::size_t i = 0; i < kTemporaryRandom; ++i) name += kTemporaryAlphabet[pick(random)];
  return name;
}

bool is_temporary_name(std::string_view name) noexcept {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  return name.size() == kTemporaryRandom &&
         name.find_first_not_of(kTemporaryAlphabet) == std::string_view::npos;
}

std::mt19937_64 seeded() {
  std::random_device device;
  return std::mt19937_64((std::uint64_t{device()} << 32) ^ device());
}

// A lock held by one open file, shared by nothing else: a relocation's source and its named copy.
// Where the file system has no flock, nothing is locked.
Result<bool> try_lock(int file) {
  if (::flock(file, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  if (errno == ENOLCK || errno == EINVAL || errno == ENOTSUP) return true;
  return failure();
}

// The name holds the very file that `file` has open.
bool names(int dir, const std::string& name, int file) {
  struct stat at {
  }, held{};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file, &held) == 0 &&
         identity_of(at) == identity_of(held);
}

// The file open at `file` itself, reached afresh; no path plays a part. Linux only.
std::string proc_path(int file) { return "/proc/self/fd/" + std::to_string(file); }

void remove_within(const Directory& dir, const std::string& name) {
  ::unlinkat(fd_of(dir), name.c_str(), 0);
}

// A new file under a fresh temporary name, locked from the start: what a dying relocation left
// is unlocked, and only such files are removed (remove_stale_copies).
Result<Copy> create_named(const Directory& dir, unsigned permissions) {
  std::mt19937_64 random = seeded();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name(random);
    Handle created(::openat(fd_of(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags,
                            static_cast<mode_t>(permissions)));
    if (!created.is_open()) {
      if (errno == EEXIST) continue;
      return failure();
    }
    // A relocation clearing stale copies may have taken it between the creation and the lock;
    // then it is not ours any more, and another name is tried.
    const Result<bool> locked = try_lock(fd(created));
    if (!locked) {
      if (names(fd_of(dir), name, fd(created))) remove_within(dir, name);
      return std::unexpected(locked.error());
    }
    if (*locked && names(fd_of(dir), name, fd(created))) return Copy{std::move(created), name};
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Links the unnamed copy in under `name`; EEXIST when the name is taken.
Result<void> link_unnamed(const Directory& dir, const Copy& copy, const std::string& name) {
  if (::linkat(AT_FDCWD, proc_path(fd(copy.handle)).c_str(), fd_of(dir), name.c_str(),
               AT_SYMLINK_FOLLOW) == 0) {
    return {};
  }
  if (errno == EEXIST) return failure();
#ifdef AT_EMPTY_PATH
  // Without /proc; this needs CAP_DAC_READ_SEARCH.
  if (::linkat(fd(copy.handle), "", fd_of(dir), name.c_str(), AT_EMPTY_PATH) == 0) return {};
#endif
  return failure();
}

Result<void> rename_within(const Directory& dir, const std::string& from, const std::string& to) {
  return checked(::renameat(fd_of(dir), from.c_str(), fd_of(dir), to.c_str()));
}

}  // namespace

bool Handle::close_native(std::intptr_t native) noexcept {
  return ::close(static_cast<int>(native)) == 0;
}

Result<void> Handle::close_checked() noexcept {
  if (!is_open()) return {};
  if (close_native(std::exchange(native_, kNone))) return {};
  return failure();
}

Source open_source(const fs::path& source) {
  Handle handle(::open(source.c_str(), O_RDONLY | kOpenFlags));
  if (handle.is_open()) return {SourceOpen::kOpened, std::move(handle), {}};
  if (errno == ENOENT) return {SourceOpen::kMissing, {}, {}};
  if (errno == ELOOP || errno == ENXIO) return {SourceOpen::kNotRegular, {}, {}};
  return {SourceOpen::kFailed, {}, last_error()};
}

std::optional<RegularFile> regular_file(const Handle& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RegularFile{identity_of(st), static_cast<std::uint64_t>(st.st_size),
                     static_cast<unsigned>(st.st_mode & 0777)};
}

Result<bool> lock_source(const Handle& source) { return try_lock(fd(source)); }

// Each directory made here is synced into its parent: a copy whose directory vanishes at a crash
// is no copy.
Result<void> create_directories_synced(const fs::path& dir) {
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
    if (!handle.is_open()) return failure();
    if (const Result<void> synced = checked(::fsync(fd(handle))); !synced) return synced;
  }
  return {};
}

// Trailing slashes would make the kernel follow a link at the last component.
Result<Directory> open_directory(const fs::path& dir) {
  std::string text = dir.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  Handle handle(::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.is_open()) return failure();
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

// A temporary copy that nobody holds locked was left by a relocation that died: a live one locks
// its copy from the moment it is made until it has its final name.
void remove_stale_copies(const Directory& dir) {
  const int listed = ::openat(fd_of(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream)) {
    if (is_temporary_name(entry->d_name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  for (const std::string& name : stale) {
    const Handle file(::openat(fd_of(dir), name.c_str(), O_RDONLY | kOpenFlags));
    struct stat st {};
    if (!file.is_open() || ::fstat(fd(file), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Only under its lock, and only the file that the name still holds.
    if (::flock(fd(file), LOCK_EX | LOCK_NB) == 0 && names(fd_of(dir), name, fd(file))) {
      remove_within(dir, name);
    }
  }
}

Result<Copy> create_copy(const Directory& dir, unsigned permissions) {
#ifdef O_TMPFILE
  Handle unnamed(::openat(fd_of(dir), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                          static_cast<mode_t>(permissions)));
  if (unnamed.is_open()) {
    // Held locked too, for the moment it has a temporary name on its way over an earlier file.
    const Result<bool> locked = try_lock(fd(unnamed));
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return Copy{std::move(unnamed), {}};
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    // The file system has unnamed files, and refused this one.
    return failure();
  }
#endif
  return create_named(dir, permissions);
}

Result<void> place_copy(const Directory& dir, Copy& copy, const std::string& name,
                        Destination destination) {
  if (!copy.temporary_name.empty()) return rename_within(dir, copy.temporary_name, name);
  if (destination == Destination::kFree) return link_unnamed(dir, copy, name);
  // A link cannot replace a name: the copy gets a temporary name, then takes the destination's.
  std::mt19937_64 random = seeded();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = temporary_name(random);
    const Result<void> linked = link_unnamed(dir, copy, temporary);
    if (!linked && linked.error() == std::errc::file_exists) continue;
    if (!linked) return linked;
    copy.temporary_name = std::move(temporary);
    return rename_within(dir, copy.temporary_name, name);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

void discard_copy(const Directory& dir, Copy& copy) {
  if (!copy.temporary_name.empty()) remove_within(dir, copy.temporary_name);
  static_cast<void>(copy.handle.close_checked());
}

Result<Handle> open_in_place(const Directory& dir, const std::string& name,
                             const FileIdentity& source) {
  Handle file(::openat(fd_of(dir), name.c_str(), O_WRONLY | kOpenFlags));
  if (!file.is_open()) return failure();
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return failure();
  // Another link to it would be changed too, and the source must never be written.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || identity_of(st) == source) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  return file;
}

namespace {

// Copies the bytes of [from, to) of `in` to the same offsets of `out`; false when the source
// ends first.
Result<bool> copy_range(int in, int out, off_t from, off_t to, std::vector<char>& buffer) {
  while (from < to) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(in, buffer.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure();
    if (n == 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::pwrite(out, buffer.data() + done, static_cast<std::size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure();
      if (w == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      done += w;
    }
    from += n;
  }
  return true;
}

// Copies the data of [from, to), skipping what the source says are holes; false when the source
// ends first.
Result<bool> copy_data(int in, int out, off_t from, off_t to, std::vector<char>& buffer) {
  while (from < to) {
    off_t data = ::lseek(in, from, SEEK_DATA);
    off_t hole = to;
    if (data < 0 && errno == ENXIO) return true;  // only a hole up to the end; checked later
    if (data < 0 && errno != EINVAL && errno != ENOTSUP) return failure();
    if (data < 0) {
      data = from;  // no holes told here: everything is data
    } else if (data >= to) {
      return true;
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) return failure();
      hole = std::min(hole, to);
    }
    const Result<bool> whole = copy_range(in, out, data, hole, buffer);
    if (!whole || !*whole) return whole;
    from = hole;
  }
  return true;
}

}  // namespace

Result<Copied> copy_contents(const Handle& in, std::uint64_t size, const Handle& out) {
  // An agent still writing may lengthen the source while it is copied; what it added is copied
  // too, a few rounds at most.
  constexpr int kRounds = 4;
  std::vector<char> buffer(std::size_t{1} << 18);
  off_t from = 0;
  auto to = static_cast<off_t>(size);
  for (int round = 0;; ++round) {
    const Result<bool> whole = copy_data(fd(in), fd(out), from, to, buffer);
    if (!whole) return std::unexpected(whole.error());
    const Result<std::uint64_t> now = length_of(in);
    if (!now) return std::unexpected(now.error());
    if (!*whole || static_cast<off_t>(*now) < to) return Copied{0, true};
    if (static_cast<off_t>(*now) == to || round + 1 == kRounds) break;
    from = to;
    to = static_cast<off_t>(*now);
  }
  // Holes at the end, and a destination's longer earlier content, end at the source's length.
  if (const Result<void> sized = set_length(out, static_cast<std::uint64_t>(to)); !sized) {
    return std::unexpected(sized.error());
  }
  return Copied{static_cast<std::uint64_t>(to), false};
}

Result<void> set_length(const Handle& file, std::uint64_t length) {
  return checked(::ftruncate(fd(file), static_cast<off_t>(length)));
}

Result<std::uint64_t> length_of(const Handle& file) {
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return failure();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> sync(const Handle& file) { return checked(::fsync(fd(file))); }

Result<void> sync_directory(const Directory& dir) { return checked(::fsync(fd_of(dir))); }

// The source was opened read-only; the file it has open is opened again for writing through
// /proc, which reaches that file whatever its path holds now. Without /proc, the path is opened,
// and only the very file that was copied is emptied.
Result<void> empty_source(const Handle& source, const fs::path& path,
                          const FileIdentity& identity) {
  const Handle writable([&] {
    const int reopened =
        ::open(proc_path(fd(source)).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened >= 0 || (errno != ENOENT && errno != ENOTDIR)) return reopened;
    return ::open(path.c_str(), O_WRONLY | kOpenFlags);
  }());
  if (!writable.is_open()) return failure();
  const std::optional<RegularFile> file = regular_file(writable);
  if (!file || file->identity != identity) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return checked(::ftruncate(fd(writable), 0));
}

QuietFileSizeLimit::QuietFileSizeLimit() noexcept {
  sigset_t only{}, before{}, pending{};
  sigemptyset(&only);
  sigaddset(&only, SIGXFSZ);
  if (::pthread_sigmask(SIG_BLOCK, &only, &before) != 0) return;
  was_blocked_ = sigismember(&before, SIGXFSZ) == 1;
  was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

QuietFileSizeLimit::~QuietFileSizeLimit() {
  sigset_t only{}, pending{};
  sigemptyset(&only);
  sigaddset(&only, SIGXFSZ);
  if (!was_pending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
    const timespec now{};
    while (::sigtimedwait(&only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  if (!was_blocked_) ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace live::start::steps
