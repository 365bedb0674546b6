// SPDX-License-Identifier: Apache-2.0
// Windows has no O_NOFOLLOW and no *at() calls: a link (any reparse point) is opened as itself
// with FILE_FLAG_OPEN_REPARSE_POINT and refused once the open handle shows what it is, and the
// destination directory is held open without FILE_SHARE_DELETE, so it cannot be renamed away or
// swapped for a link while the copy is made in it by name.
#include "live/file_steps.hpp"

#include <windows.h>

#include <system_error>

#include "text/path_text.hpp"

namespace live::start::steps {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(const Handle& handle) noexcept {
  return reinterpret_cast<HANDLE>(handle.native());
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
              info.dwFileAttributes};
}

}  // namespace

bool Handle::close_native(std::intptr_t native) noexcept {
  return ::CloseHandle(reinterpret_cast<HANDLE>(native)) != 0;
}

// Shared for reading and writing: the agent keeps writing its log meanwhile.
Handle open_source(const fs::path& source) {
  return open(source, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
}

std::optional<RegularFile> regular_file(const Handle& file) {
  if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK) return std::nullopt;
  const std::optional<Info> info = info_of(file);
  if (!info || !info->is_plain()) return std::nullopt;
  return RegularFile{info->identity, info->size, 0};
}

// NTFS journals its directory entries; there is no directory to sync.
bool create_directories_synced(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return true;
}

std::optional<Directory> open_directory(const fs::path& dir) {
  fs::path path = dir;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  Handle handle = open(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle.is_open()) return std::nullopt;
  const std::optional<Info> info = info_of(handle);
  if (!info || (info->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::nullopt;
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
  if (::GetFileType(handle_of(at)) != FILE_TYPE_DISK || !info || !info->is_plain() ||
      info->identity == source) {
    return Destination::kRefused;
  }
  return Destination::kReplaceable;
}

// CREATE_NEW fails on any name that exists, a dangling link's included.
NewFile create_new(const Directory& dir, const std::string& name, unsigned /*permissions*/) {
  Handle created = open(in(dir, name), GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  const DWORD error = created.is_open() ? ERROR_SUCCESS : ::GetLastError();
  return NewFile{std::move(created), error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS};
}

bool copy_bytes(const Handle& in, const Handle& out) {
  char buffer[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(handle_of(in), buffer, sizeof buffer, &n, nullptr) == 0) return false;
    if (n == 0) return true;
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (::WriteFile(handle_of(out), buffer + done, n - done, &w, nullptr) == 0 || w == 0) {
        return false;
      }
      done += w;
    }
  }
}

bool sync(const Handle& file) { return ::FlushFileBuffers(handle_of(file)) != 0; }

bool rename_within(const Directory& dir, const std::string& from, const std::string& to) {
  return ::MoveFileExW(in(dir, from).c_str(), in(dir, to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove_within(const Directory& dir, const std::string& name) {
  ::DeleteFileW(in(dir, name).c_str());
}

// MOVEFILE_WRITE_THROUGH has made the rename durable.
bool sync_directory(const Directory&) { return true; }

// The source as it is now, never through a reparse point; when it is gone, a new empty file,
// which CREATE_NEW does not make through a dangling link.
void empty_source(const fs::path& source) {
  Handle file = open(source, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.is_open()) {
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return;
    const Handle created =
        open(source, GENERIC_WRITE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    return;
  }
  const std::optional<Info> info = info_of(file);
  if (::GetFileType(handle_of(file)) != FILE_TYPE_DISK || !info || !info->is_plain()) return;
  LARGE_INTEGER start{};
  if (::SetFilePointerEx(handle_of(file), start, nullptr, FILE_BEGIN) != 0) {
    ::SetEndOfFile(handle_of(file));
  }
}

}  // namespace live::start::steps
