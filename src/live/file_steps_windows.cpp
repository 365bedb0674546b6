// SPDX-License-Identifier: Apache-2.0
// Windows has no O_NOFOLLOW and no *at() calls: a link (any reparse point) is opened as itself
// with FILE_FLAG_OPEN_REPARSE_POINT and refused once the open handle shows what it is, and the
// destination directory is held open without FILE_SHARE_DELETE, so it cannot be renamed away or
// swapped for a link while the copy is made in it by name.
#include "live/file_steps.hpp"

#include <windows.h>

#include <random>
#include <string_view>
#include <vector>

#include "text/path_text.hpp"

namespace live::start::steps {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::string_view kTemporaryPrefix = ".relocating-";
constexpr std::string_view kTemporaryAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporaryRandom = 12;

HANDLE handle_of(const Handle& handle) noexcept {
  return reinterpret_cast<HANDLE>(handle.native());
}

// The codes the caller tells apart are given as the portable ones.
std::error_code error_of(DWORD error) noexcept {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

std::unexpected<std::error_code> failure() noexcept {
  return std::unexpected(error_of(::GetLastError()));
}

Result<void> checked(BOOL ok) noexcept {
  if (ok == 0) return failure();
  return {};
}

Handle open(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  return Handle(reinterpret_cast<std::intptr_t>(h));
}

fs::path in(const Directory& dir, const std::string& name) {
  return dir.path / text::utf8_path(name);
}

struct Info {
  FileIdentity identity;
  std::uint64_t size = 0;
  DWORD attributes = 0;
  DWORD links = 0;
  bool is_plain() const noexcept {
    return (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  }
};

std::optional<Info> info_of(const Handle& handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle_of(handle), &info) == 0) return std::nullopt;
  const auto wide = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  return Info{{info.dwVolumeSerialNumber, wide(info.nFileIndexHigh, info.nFileIndexLow)},
              wide(info.nFileSizeHigh, info.nFileSizeLow),
              info.dwFileAttributes,
              info.nNumberOfLinks};
}

bool is_plain_file(const Handle& handle, const std::optional<Info>& info) {
  return ::GetFileType(handle_of(handle)) == FILE_TYPE_DISK && info && info->is_plain();
}

bool is_temporary_name(std::string_view name) noexcept {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  return name.size() == kTemporaryRandom &&
         name.find_first_not_of(kTemporaryAlphabet) == std::string_view::npos;
}

}  // namespace

bool Handle::close_native(std::intptr_t native) noexcept {
  return ::CloseHandle(reinterpret_cast<HANDLE>(native)) != 0;
}

Result<void> Handle::close_checked() noexcept {
  if (!is_open()) return {};
  return checked(close_native(std::exchange(native_, kNone)) ? TRUE : FALSE);
}

// Shared for reading and writing: the agent keeps writing its log meanwhile. Opened for writing
// too where that is allowed, to empty it through this handle later.
Source open_source(const fs::path& source) {
  Handle handle = [&] {
    Handle writable = open(source, GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT);
    if (writable.is_open() || ::GetLastError() != ERROR_ACCESS_DENIED) return writable;
    return open(source, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  }();
  if (handle.is_open()) return {SourceOpen::kOpened, std::move(handle), {}};
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return {SourceOpen::kMissing, {}, {}};
  }
  return {SourceOpen::kFailed, {}, error_of(error)};
}

std::optional<RegularFile> regular_file(const Handle& file) {
  const std::optional<Info> info = info_of(file);
  if (!is_plain_file(file, info)) return std::nullopt;
  return RegularFile{info->identity, info->size, 0};
}

// One byte far beyond any log's end: a byte-range lock on Windows keeps others from writing the
// range, and the agent must go on writing its log.
Result<bool> lock_source(const Handle& source) {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = 0x7FFFFFFF;
  if (::LockFileEx(handle_of(source), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at) != 0) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION
             ? Result<bool>(true)
             : std::unexpected(error_of(error));
}

// NTFS journals its directory entries; there is no directory to sync.
Result<void> create_directories_synced(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return {};
}

Result<Directory> open_directory(const fs::path& dir) {
  fs::path path = dir;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  Handle handle = open(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle.is_open()) return failure();
  const std::optional<Info> info = info_of(handle);
  if (!info || (info->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return Directory{std::move(handle), std::move(path)};
}

Destination destination_at(const Directory& dir, const std::string& name,
                           const FileIdentity& source) {
  const Handle at = open(in(dir, name), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!at.is_open()) {
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ? Destination::kFree : Destination::kRefused;
  }
  const std::optional<Info> info = info_of(at);
  if (!is_plain_file(at, info) || info->identity == source) return Destination::kRefused;
  return Destination::kReplaceable;
}

// A copy in use is open without sharing, so it cannot be deleted; one closed a moment ago is on
// its way to its final name, so only those not written to for a minute are taken for stale.
void remove_stale_copies(const Directory& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((dir.path / L".relocating-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now_time{};
  ::GetSystemTimeAsFileTime(&now_time);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  constexpr std::uint64_t kMinute = 60ULL * 10'000'000ULL;  // in 100 ns ticks
  std::vector<fs::path> stale;
  do {
    const std::string name = text::path_text(fs::path(found.cFileName)).value_or("");
    if (is_temporary_name(name) &&
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        ticks(found.ftLastWriteTime) + kMinute < ticks(now_time)) {
      stale.push_back(dir.path / found.cFileName);
    }
  } while (::FindNextFileW(search, &found) != 0);
  ::FindClose(search);
  for (const fs::path& path : stale) ::DeleteFileW(path.c_str());
}

// CREATE_NEW fails on any name that exists, a dangling link's included.
Result<Copy> create_copy(const Directory& dir, unsigned /*permissions*/) {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kTemporaryAlphabet.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(kTemporaryPrefix);
    for (std::size_t i = 0; i < kTemporaryRandom; ++i) name += kTemporaryAlphabet[pick(random)];
    Handle created = open(in(dir, name), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (created.is_open()) return Copy{std::move(created), std::move(name)};
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return std::unexpected(error_of(error));
    }
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The copy, open without sharing, cannot be renamed: it is closed (checked) first.
Result<void> place_copy(const Directory& dir, Copy& copy, const std::string& name,
                        Destination /*destination*/) {
  if (const Result<void> closed = copy.handle.close_checked(); !closed) return closed;
  return checked(::MoveFileExW(in(dir, copy.temporary_name).c_str(), in(dir, name).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

void discard_copy(const Directory& dir, Copy& copy) {
  static_cast<void>(copy.handle.close_checked());
  ::DeleteFileW(in(dir, copy.temporary_name).c_str());
}

Result<Handle> open_in_place(const Directory& dir, const std::string& name,
                             const FileIdentity& source) {
  Handle file = open(in(dir, name), GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.is_open()) return failure();
  const std::optional<Info> info = info_of(file);
  // Another link to it would be changed too, and the source must never be written.
  if (!is_plain_file(file, info) || info->links != 1 || info->identity == source) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  return file;
}

// No holes are told here: the copy is written whole. Reads go on to the end, however far the
// agent wrote meanwhile.
Result<Copied> copy_contents(const Handle& in, std::uint64_t size, const Handle& out) {
  std::vector<char> buffer(std::size_t{1} << 18);
  std::uint64_t copied = 0;
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(handle_of(in), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) ==
        0) {
      return failure();
    }
    if (n == 0) break;
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (::WriteFile(handle_of(out), buffer.data() + done, n - done, &w, nullptr) == 0) {
        return failure();
      }
      if (w == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      done += w;
    }
    copied += n;
  }
  if (copied < size) return Copied{0, true};
  if (const Result<void> sized = set_length(out, copied); !sized) {
    return std::unexpected(sized.error());
  }
  return Copied{copied, false};
}

Result<void> set_length(const Handle& file, std::uint64_t length) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  if (::SetFilePointerEx(handle_of(file), at, nullptr, FILE_BEGIN) == 0) return failure();
  return checked(::SetEndOfFile(handle_of(file)));
}

Result<std::uint64_t> length_of(const Handle& file) {
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle_of(file), &size) == 0) return failure();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> sync(const Handle& file) { return checked(::FlushFileBuffers(handle_of(file))); }

// MOVEFILE_WRITE_THROUGH has made the rename durable.
Result<void> sync_directory(const Directory&) { return {}; }

// Through the source's own handle; when that was opened for reading only, the path is opened
// for writing, never through a reparse point, and only the very file that was copied is emptied.
Result<void> empty_source(const Handle& source, const fs::path& path,
                          const FileIdentity& identity) {
  if (const Result<void> emptied = set_length(source, 0); emptied) return emptied;
  const Handle file =
      open(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.is_open()) return failure();
  const std::optional<Info> info = info_of(file);
  if (!is_plain_file(file, info) || info->identity != identity) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return set_length(file, 0);
}

// Windows has no file-size limit, and no SIGXFSZ.
QuietFileSizeLimit::QuietFileSizeLimit() noexcept = default;
QuietFileSizeLimit::~QuietFileSizeLimit() = default;

}  // namespace live::start::steps
