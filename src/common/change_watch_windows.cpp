// SPDX-License-Identifier: Apache-2.0
// The change watch on Windows: ReadDirectoryChangesW on the spool's directory, one overlapped
// read always in flight, completing through an event that the wait waits on beside the caller's
// wake. What a commit, a checkpoint, the log's deletion and creation change are names in the
// directory written, resized, created, deleted or renamed, as on Linux; the shared-memory index
// ("-shm") is written through a mapping and left out by name besides. Between two reads the
// system keeps the changes for the handle, so none falls between them. The directory itself
// removed or renamed is told by a second read, on its parent, for its own name: the directory's
// own handle hears nothing of it.
#include "common/change_watch.hpp"

// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/windows_error.hpp"
#include "common/windows_names.hpp"
#include "text/path_text.hpp"

namespace common::spool {
namespace {

constexpr DWORD kChanges =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

std::error_code last_error() { return windows_error(::GetLastError()); }

// What a read that failed with `error` says of the directory: removed (or being removed), so
// nothing will come on it again.
bool directory_gone(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING ||
         error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// One directory's handle and the read in flight on it.
struct DirectoryRead {
  HANDLE dir = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual reset: set when the read completes, reset as the next starts
  DWORD changes = 0;
  OVERLAPPED overlapped{};
  bool reading = false;  // a read is in flight, writing into `buffer`
  // The records the system writes are DWORD-aligned.
  alignas(DWORD) std::array<std::byte, 16384> buffer{};

  DirectoryRead() = default;
  DirectoryRead(const DirectoryRead&) = delete;
  DirectoryRead& operator=(const DirectoryRead&) = delete;
  ~DirectoryRead() {
    if (reading) {
      // The buffer must outlive the read: cancel it and wait until it is over.
      DWORD ignored = 0;
      ::CancelIoEx(dir, &overlapped);
      ::GetOverlappedResult(dir, &overlapped, &ignored, TRUE);
    }
    if (dir != INVALID_HANDLE_VALUE) ::CloseHandle(dir);
    if (event != nullptr) ::CloseHandle(event);
  }

  // Opens `path` with the extra `flags` for reading the changes `what`, and makes the event; the
  // first read is started once both directories are open.
  std::error_code open(const std::filesystem::path& path, DWORD flags, DWORD what) {
    changes = what;
    dir = ::CreateFileW(path.wstring().c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | flags,
                        nullptr);
    if (dir == INVALID_HANDLE_VALUE) return last_error();
    event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return last_error();
    return {};
  }

  // Starts the next read: ERROR_SUCCESS, or the system's error when it cannot start.
  DWORD start() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    if (::ReadDirectoryChangesW(dir, buffer.data(), static_cast<DWORD>(buffer.size()), FALSE,
                                changes, nullptr, &overlapped, nullptr) == 0) {
      return ::GetLastError();
    }
    reading = true;
    return ERROR_SUCCESS;
  }

  // Hands each name of the completed reads to `seen`, starting the next read after each;
  // ERROR_SUCCESS once no more has completed, ERROR_NOTIFY_ENUM_DIR after `seen(nullopt)` for
  // changes that were dropped, or the error that ended the reads.
  template <typename Seen>
  DWORD collect(const Seen& seen) {
    for (;;) {
      if (!reading) {
        if (const DWORD error = start(); error != ERROR_SUCCESS) return error;
      }
      DWORD bytes = 0;
      if (::GetOverlappedResult(dir, &overlapped, &bytes, FALSE) == 0) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return ERROR_SUCCESS;
        reading = false;
        // A read is cancelled when the thread that started it ends, and a Spool may wait on
        // another thread next: what it would have seen is unknown, so it wakes, and reads again.
        if (error != ERROR_NOTIFY_ENUM_DIR && error != ERROR_OPERATION_ABORTED) return error;
        seen(std::nullopt);  // more changed than the buffer holds, or the read was cancelled
        continue;
      }
      reading = false;
      if (bytes == 0) seen(std::nullopt);  // the system's buffer overflowed, the changes dropped
      for (DWORD at = 0; at < bytes;) {
        FILE_NOTIFY_INFORMATION record;
        std::memcpy(&record, buffer.data() + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
        std::wstring name(record.FileNameLength / sizeof(WCHAR), L'\0');
        std::memcpy(name.data(), buffer.data() + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                    name.size() * sizeof(WCHAR));
        seen(std::optional<std::wstring>(std::move(name)));
        if (record.NextEntryOffset == 0) break;
        at += record.NextEntryOffset;
      }
    }
  }
};

}  // namespace

struct ChangeWatch::Watched {
  DirectoryRead files;   // the spool's directory: its files' names
  DirectoryRead parent;  // its parent: the directory's own name
  std::wstring dir_name;
};

ChangeWatch::ChangeWatch(std::unique_ptr<Watched> watched, std::string file_name) noexcept
    : watched_(std::move(watched)), file_name_(std::move(file_name)) {}

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept = default;
ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept = default;
ChangeWatch::~ChangeWatch() = default;

std::expected<ChangeWatch, std::error_code> ChangeWatch::open(const std::filesystem::path& dir,
                                                              std::string_view file_name) {
  auto watched = std::make_unique<Watched>();  // closes what is opened on every path
  // FILE_FLAG_OPEN_REPARSE_POINT: a link or junction planted where the directory was is opened
  // as itself and refused below, not followed. Shared for deletion, so that the directory can
  // still be renamed, which the parent's read then sees (removed, it would stay until the last
  // handle closes).
  if (const auto error = watched->files.open(dir, FILE_FLAG_OPEN_REPARSE_POINT, kChanges)) {
    return std::unexpected(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(watched->files.dir, &info) == 0) {
    return std::unexpected(last_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // The parent is the spool root, or where it leads: the caller's to choose, so followed.
  const std::filesystem::path parent = dir.parent_path();
  watched->dir_name = dir.filename().wstring();
  if (parent.empty() || watched->dir_name.empty()) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  if (const auto error = watched->parent.open(parent, 0, FILE_NOTIFY_CHANGE_DIR_NAME)) {
    return std::unexpected(error);
  }
  for (DirectoryRead* read : {&watched->files, &watched->parent}) {
    if (const DWORD error = read->start(); error != ERROR_SUCCESS) {
      return std::unexpected(windows_error(error));
    }
  }
  return ChangeWatch(std::move(watched), std::string(file_name));
}

bool ChangeWatch::names_ours(std::string_view name) const {
  // Windows names are the same whatever the case of their letters.
  if (name.size() < file_name_.size() ||
      !same_ascii_letters(name.substr(0, file_name_.size()), file_name_)) {
    return false;
  }
  const std::string_view suffix = name.substr(file_name_.size());
  return suffix.empty() || same_ascii_letters(suffix, "-wal") ||
         same_ascii_letters(suffix, "-journal");
}

std::expected<bool, std::error_code> ChangeWatch::read_events() {
  if (gone_) return true;
  bool ours = false;
  const DWORD files = watched_->files.collect([&](const std::optional<std::wstring>& name) {
    // Dropped changes may hold one of ours; a name that UTF-8 cannot hold is not one of ours.
    if (!name) {
      ours = true;
    } else if (const auto text = text::path_text(std::filesystem::path(*name));
               text && names_ours(*text)) {
      ours = true;
    }
  });
  const DWORD parent = watched_->parent.collect([&](const std::optional<std::wstring>& name) {
    // Whatever happened to the directory's name, removed or renamed away, or what came in its
    // place, that name is not the directory watched any more. Dropped changes only wake: the
    // Spool then finds whether its file is still there.
    if (!name) {
      ours = true;
    } else if (::CompareStringOrdinal(
                   name->data(), static_cast<int>(name->size()), watched_->dir_name.data(),
                   static_cast<int>(watched_->dir_name.size()), TRUE) == CSTR_EQUAL) {
      gone_ = true;
    }
  });
  for (const DWORD error : {files, parent}) {
    if (error == ERROR_SUCCESS) continue;
    if (!directory_gone(error)) return std::unexpected(windows_error(error));
    gone_ = true;
  }
  return ours || gone_;
}

std::expected<bool, std::error_code> ChangeWatch::arm() { return read_events(); }

std::expected<WaitOutcome, std::error_code> ChangeWatch::wait(std::chrono::milliseconds timeout,
                                                              Wake wake) {
  const auto deadline = deadline_after(timeout);
  // The wake first: when several are signalled, the caller's wake wins, as on Linux.
  const std::array<HANDLE, 3> handles{wake, watched_->files.event, watched_->parent.event};
  const bool has_wake = wake != kNoWake;
  const HANDLE* first = handles.data() + (has_wake ? 0 : 1);
  const auto count = static_cast<DWORD>(handles.data() + handles.size() - first);
  for (;;) {
    // Gone, the watch only looks at the wake: a caller that waits again and again on a stale
    // watch is still stopped by it.
    if (gone_) {
      if (!has_wake) return WaitOutcome::changed;
      const DWORD waited = ::WaitForSingleObject(wake, 0);
      if (waited == WAIT_FAILED) return std::unexpected(last_error());
      return waited == WAIT_TIMEOUT ? WaitOutcome::changed : WaitOutcome::woken;
    }
    const DWORD waited =
        ::WaitForMultipleObjects(count, first, FALSE, wait_ms(time_left(deadline)));
    if (waited == WAIT_FAILED) return std::unexpected(last_error());
    if (waited == WAIT_TIMEOUT) {
      // A wait may end a little before its time, and a long one is cut into several.
      if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
      continue;
    }
    if (has_wake && (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0)) {
      return WaitOutcome::woken;
    }
    auto ours = read_events();
    if (!ours) return std::unexpected(ours.error());
    if (*ours) return WaitOutcome::changed;
  }
}

}  // namespace common::spool
