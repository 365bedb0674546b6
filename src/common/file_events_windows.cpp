// SPDX-License-Identifier: Apache-2.0
// The process's file events on Windows: one thread for every watched directory, each directory
// opened once with one ReadDirectoryChangesW read always pending on it, all of them completing
// through one I/O completion port that the thread waits on. A port has no limit on the handles it
// serves (WaitForMultipleObjects stops at 64), so a thousand directories cost a thousand handles
// and read buffers, and still one thread. Between two reads the system keeps a handle's changes,
// so none falls between them.
//
// A directory's own handle hears nothing of the directory being removed or renamed, so each
// subscribed directory's parent is watched too, for its name; a parent is one watch however many
// of its entries are subscribed, and the same watch as the parent's own when it is subscribed
// itself. A name that changed in the parent is checked against the directory held (volume serial
// and file index), so a change under the same name that left it in place is not taken for its
// end.
#include "common/file_events.hpp"

// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/windows_error.hpp"
#include "text/path_text.hpp"

namespace common::spool {
namespace {

// Names written, created, deleted or renamed (files and directories), and files resized.
constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// What one read holds: about 300 records of a perch's short names before the system's copy
// overflows, which it tells as a read of no bytes (and every subscriber hears `lost`).
constexpr DWORD kBufferBytes = 16384;
// The completion key of the packet that asks the events thread to end; the watches' keys are
// the numbers after it.
constexpr ULONG_PTR kStopKey = 1;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct DirectoryId {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

// Windows names are the same whatever the case of their letters.
bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// The system ran short of what a handle and its pending read take (non-paged pool, quota).
bool out_of_resources(DWORD error) {
  return error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_NOT_ENOUGH_QUOTA ||
         error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_TOO_MANY_OPEN_FILES;
}

// An opened directory and what identifies it.
struct Opened {
  Handle handle;
  DirectoryId id;
};

// Opens `path` for reading its changes. A link or junction is opened as itself and refused when
// `own` (the subscribed directory: never followed), followed for a parent (the caller's root, or
// where it leads). Shared for deletion, so that the directory can still be renamed, which its
// parent's read then hears.
std::expected<Opened, DWORD> open_directory(const std::filesystem::path& path, bool own) {
  const HANDLE opened = ::CreateFileW(
      path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
      nullptr);
  if (opened == INVALID_HANDLE_VALUE) return std::unexpected(::GetLastError());
  Handle handle(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle.get(), &info) == 0) {
    return std::unexpected(::GetLastError());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(static_cast<DWORD>(ERROR_DIRECTORY));
  }
  return Opened{std::move(handle),
                DirectoryId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}};
}

// Whether `path` still names the directory `id`.
bool still_there(const std::filesystem::path& path, const DirectoryId& id) {
  const auto opened = open_directory(path, true);
  return opened && opened->id == id;
}

struct Watch;
struct Hub;

}  // namespace

struct DirectorySubscription::Entry {
  std::shared_ptr<Hub> hub;  // the hub lives while a subscription does
  Watch* watch = nullptr;    // guarded by the hub's lock; null once the directory is gone
  DirectoryCallback callback;
};

namespace {

// One opened directory: its subscribers, the subscribed directories it is the parent of, and
// its read.
struct Watch {
  std::uint64_t number = 0;  // its completions' key
  Handle dir;
  OVERLAPPED overlapped{};
  DirectoryId id;
  std::filesystem::path path;
  std::wstring key;
  std::wstring name;  // its name in the parent
  bool in_map = false;
  bool reading = false;   // a read is pending, writing into `buffer`
  bool handling = false;  // the events thread is telling what the last read brought
  bool retired = false;   // no longer needed: freed once no read is pending and none is handled
  std::vector<DirectorySubscription::Entry*> subscribers;
  Watch* parent = nullptr;
  std::vector<Watch*> children;
  // The records the system writes are DWORD-aligned.
  std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(kBufferBytes / sizeof(DWORD));
};

struct Hub {
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // The hub's lock: the callbacks run under it, so a subscription removed under it is never told
  // again.
  std::mutex mutex;
  Handle port;
  std::thread thread;
  std::map<std::wstring, Watch*, NameLess> by_path;         // the watch each path has now
  std::map<std::uint64_t, std::unique_ptr<Watch>> watches;  // each, until its read has ended
  std::uint64_t last_number = kStopKey;
  bool stopping = false;

  void run();
  void completed(Watch* watch, DWORD error, DWORD bytes);
  void tell_records(Watch& watch, DWORD bytes);
  void tell(Watch& watch, const DirectoryEvent& event);
  void tell_lost();
  void gone(Watch& watch);
  void ended(Watch& watch);
  DWORD start(Watch& watch);
  void forget_path(Watch& watch);
  void release_if_unneeded(Watch& watch);
  void free_if_done(Watch& watch);
  Watch* adopt(const std::filesystem::path& path, const std::wstring& key, Opened opened,
               DWORD& error);
};

// Start and end of the process's hub. The one global of the library: every Spool and Watcher of
// the process shares one events thread and one set of directory handles, which is the point of
// it; a weak pointer, so the last subscription to end frees it all.
std::shared_ptr<Hub> hub_of_process(DWORD& error) {
  static std::mutex mutex;
  static std::weak_ptr<Hub> current;
  const std::scoped_lock lock(mutex);
  if (auto hub = current.lock()) return hub;
  auto hub = std::make_shared<Hub>();
  hub->port.reset(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (hub->port == nullptr) {
    error = ::GetLastError();
    return nullptr;
  }
  try {
    hub->thread = std::thread([raw = hub.get()] { raw->run(); });
  } catch (const std::system_error&) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  current = hub;
  return hub;
}

std::wstring key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  auto key = absolute.lexically_normal().native();
  while (key.size() > 3 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
  return key;
}

}  // namespace

Hub::~Hub() {
  if (!thread.joinable()) return;
  // Every subscription has ended, so every read is cancelled: the thread ends once the last of
  // them has come back. Should the packet not be posted, closing the port ends its wait, and
  // the reads are waited for here.
  if (::PostQueuedCompletionStatus(port.get(), 0, kStopKey, nullptr) == 0) port.reset();
  thread.join();
  for (auto& [number, watch] : watches) {
    if (!watch->reading) continue;
    DWORD ignored = 0;
    ::CancelIoEx(watch->dir.get(), &watch->overlapped);
    ::GetOverlappedResult(watch->dir.get(), &watch->overlapped, &ignored, TRUE);
  }
}

void Hub::run() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(port.get(), &bytes, &key, &overlapped, INFINITE);
    const DWORD error = ok != 0 ? ERROR_SUCCESS : ::GetLastError();
    const std::scoped_lock lock(mutex);
    if (overlapped == nullptr) {
      if (key == kStopKey) stopping = true;
      if (ok == 0 && key != kStopKey) return;  // the port itself failed
    } else {
      if (const auto found = watches.find(key); found != watches.end()) {
        completed(found->second.get(), error, bytes);
      }
    }
    if (stopping && watches.empty()) return;
  }
}

void Hub::completed(Watch* watch, DWORD error, DWORD bytes) {
  watch->reading = false;
  if (!watch->retired) {
    watch->handling = true;
    // No bytes: the system's copy overflowed, the changes dropped. ERROR_NOTIFY_ENUM_DIR: more
    // changed than the buffer holds. Cancelled with the thread that started it (a subscriber's,
    // for the first read): what it held is unknown.
    if ((error == ERROR_SUCCESS && bytes == 0) || error == ERROR_NOTIFY_ENUM_DIR ||
        error == ERROR_OPERATION_ABORTED) {
      tell_lost();
    } else if (error == ERROR_SUCCESS) {
      tell_records(*watch, bytes);
    } else {
      ended(*watch);  // removed, or the read cannot go on: either way nothing more comes
    }
    if (!watch->retired && start(*watch) != ERROR_SUCCESS) ended(*watch);
    watch->handling = false;
  }
  free_if_done(*watch);
}

void Hub::tell_records(Watch& watch, DWORD bytes) {
  const auto* base = reinterpret_cast<const std::byte*>(watch.buffer.get());
  for (DWORD at = 0; at + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes;) {
    FILE_NOTIFY_INFORMATION record;
    std::memcpy(&record, base + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    std::wstring name(record.FileNameLength / sizeof(WCHAR), L'\0');
    std::memcpy(name.data(), base + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                name.size() * sizeof(WCHAR));
    const bool appeared =
        record.Action == FILE_ACTION_ADDED || record.Action == FILE_ACTION_RENAMED_NEW_NAME;

    if (!watch.subscribers.empty()) {
      // A name that UTF-8 cannot hold is no perch's nor any of a spool's files.
      if (const auto text = text::path_text(std::filesystem::path(name))) {
        bool is_directory = false;
        if (appeared) {
          const DWORD attributes = ::GetFileAttributesW((watch.path / name).c_str());
          is_directory =
              attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        }
        tell(watch, DirectoryEvent{DirectoryEvent::What::changed, *text, is_directory, appeared});
      }
    }
    // A subscribed directory's name removed, renamed, or taken by another: ended, unless its
    // path still leads to it (a record from before it was subscribed, its name changed back).
    // A change of its last-write time is its contents', not its name's.
    if (record.Action != FILE_ACTION_MODIFIED && !watch.children.empty()) {
      const std::vector<Watch*> children = watch.children;  // gone() changes the list
      for (Watch* child : children) {
        if (!child->retired && same_name(child->name, name) && !child->subscribers.empty() &&
            !still_there(child->path, child->id)) {
          gone(*child);
        }
      }
    }
    if (record.NextEntryOffset == 0 || watch.retired) break;
    at += record.NextEntryOffset;
  }
}

void Hub::tell(Watch& watch, const DirectoryEvent& event) {
  // A callback may not end a subscription (it may not call in here), so the list holds still.
  for (DirectorySubscription::Entry* entry : watch.subscribers) entry->callback(event);
}

void Hub::tell_lost() {
  const DirectoryEvent lost{DirectoryEvent::What::lost, {}, false, false};
  for (auto& [number, watch] : watches) {
    if (!watch->retired) tell(*watch, lost);
  }
}

void Hub::gone(Watch& watch) {
  const DirectoryEvent event{DirectoryEvent::What::gone, {}, false, false};
  tell(watch, event);
  for (DirectorySubscription::Entry* entry : watch.subscribers) entry->watch = nullptr;
  watch.subscribers.clear();
  // The path may lead to another directory now: the next subscription opens that one. This
  // watch stays while subscribed directories within it need it as their parent.
  forget_path(watch);
  release_if_unneeded(watch);
}

// The directory's own read cannot go on: no more of its events, nor of its entries' names, so
// the subscribed directories in it are told `gone` as well (subscribed again, they hear whether
// they are still there).
void Hub::ended(Watch& watch) {
  const std::vector<Watch*> children = watch.children;
  for (Watch* child : children) gone(*child);
  if (!watch.retired) gone(watch);
}

DWORD Hub::start(Watch& watch) {
  watch.overlapped = OVERLAPPED{};
  if (::ReadDirectoryChangesW(watch.dir.get(), watch.buffer.get(), kBufferBytes, FALSE, kChanges,
                              nullptr, &watch.overlapped, nullptr) == 0) {
    return ::GetLastError();
  }
  watch.reading = true;
  return ERROR_SUCCESS;
}

void Hub::forget_path(Watch& watch) {
  if (!watch.in_map) return;
  if (const auto it = by_path.find(watch.key); it != by_path.end() && it->second == &watch) {
    by_path.erase(it);
  }
  watch.in_map = false;
}

void Hub::release_if_unneeded(Watch& watch) {
  if (watch.retired || !watch.subscribers.empty() || !watch.children.empty()) return;
  forget_path(watch);
  watch.retired = true;
  if (Watch* parent = std::exchange(watch.parent, nullptr)) {
    std::erase(parent->children, &watch);
    release_if_unneeded(*parent);
  }
  // The buffer must outlive the read: it is freed once the cancelled read has come back.
  if (watch.reading) ::CancelIoEx(watch.dir.get(), &watch.overlapped);
  free_if_done(watch);
}

void Hub::free_if_done(Watch& watch) {
  if (watch.retired && !watch.reading && !watch.handling) watches.erase(watch.number);
}

// The watch for `path`: the one it has when it leads to the same directory still, else a new
// one on `opened`, its first read started. Null, with `error`, when that read cannot start.
Watch* Hub::adopt(const std::filesystem::path& path, const std::wstring& key, Opened opened,
                  DWORD& error) {
  if (const auto it = by_path.find(key); it != by_path.end()) {
    if (it->second->id == opened.id) return it->second;
    // Another directory stands at the path now. What was there is told `gone` on the events
    // thread, as every event is, when its parent's read brings the change of its name.
    forget_path(*it->second);
  }
  auto made = std::make_unique<Watch>();
  made->number = ++last_number;
  if (::CreateIoCompletionPort(opened.handle.get(), port.get(), made->number, 0) == nullptr) {
    error = ::GetLastError();
    return nullptr;
  }
  made->dir = std::move(opened.handle);
  made->id = opened.id;
  made->path = path;
  made->key = key;
  made->name = path.filename().native();
  if (error = start(*made); error != ERROR_SUCCESS) return nullptr;
  Watch* watch = made.get();
  watches.emplace(watch->number, std::move(made));
  by_path[key] = watch;
  watch->in_map = true;
  return watch;
}

DirectorySubscription::DirectorySubscription(std::shared_ptr<Entry> entry) noexcept
    : entry_(std::move(entry)) {}

DirectorySubscription::DirectorySubscription(DirectorySubscription&& other) noexcept = default;

DirectorySubscription& DirectorySubscription::operator=(DirectorySubscription&& other) noexcept {
  if (this != &other) {
    DirectorySubscription ending(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

DirectorySubscription::~DirectorySubscription() {
  if (entry_ == nullptr) return;
  {
    const std::scoped_lock lock(entry_->hub->mutex);
    if (Watch* watch = std::exchange(entry_->watch, nullptr)) {
      std::erase(watch->subscribers, entry_.get());
      entry_->hub->release_if_unneeded(*watch);
    }
  }
  // The last subscription's end joins the events thread, outside the hub's lock.
  entry_.reset();
}

std::expected<DirectorySubscription, SpoolError> watch_directory(const std::filesystem::path& dir,
                                                                 DirectoryCallback on_event) {
  const auto failure = [&dir](DWORD error) -> std::unexpected<SpoolError> {
    if (out_of_resources(error)) {
      return std::unexpected(
          SpoolError(WatchLimitReached{dir, "the system's non-paged pool and handle quota", -1}));
    }
    const std::error_code code = error == ERROR_DIRECTORY
                                     ? std::make_error_code(std::errc::not_a_directory)
                                     : windows_error(error);
    return std::unexpected(SpoolError(FileSystemFailure{code, dir}));
  };
  const std::wstring key = key_of(dir);
  const std::filesystem::path path(key);
  // Opened before the lock is taken, so that the callbacks of others never wait on a disk.
  auto own = open_directory(path, true);
  if (!own) return failure(own.error());
  const std::filesystem::path parent_path = path.parent_path();
  const bool has_parent = !parent_path.empty() && parent_path != path && path.has_filename();
  std::optional<Opened> parent;
  if (has_parent) {
    auto opened = open_directory(parent_path, false);
    if (!opened) return failure(opened.error());
    parent = std::move(*opened);
  }

  DWORD error = ERROR_SUCCESS;
  auto hub = hub_of_process(error);
  if (hub == nullptr) return failure(error);
  auto entry = std::make_shared<DirectorySubscription::Entry>();
  entry->hub = hub;
  entry->callback = std::move(on_event);

  const std::scoped_lock lock(hub->mutex);
  Watch* parent_watch = nullptr;
  if (parent) {
    parent_watch = hub->adopt(parent_path, key_of(parent_path), std::move(*parent), error);
    if (parent_watch == nullptr) return failure(error);
  }
  Watch* watch = hub->adopt(path, key, std::move(*own), error);
  if (watch == nullptr) {
    if (parent_watch != nullptr) hub->release_if_unneeded(*parent_watch);
    return failure(error);
  }
  if (parent_watch != nullptr && watch->parent == nullptr) {
    watch->parent = parent_watch;
    parent_watch->children.push_back(watch);
  }
  watch->subscribers.push_back(entry.get());
  entry->watch = watch;
  // A parent found replaced, while the directory kept the parent it had.
  if (parent_watch != nullptr) hub->release_if_unneeded(*parent_watch);
  return DirectorySubscription(std::move(entry));
}

// The completion port is read by the events thread alone: what it has not read yet is told when
// it does (kTellsQueued is false here).
void DirectorySubscription::tell_queued() const {}

}  // namespace common::spool
