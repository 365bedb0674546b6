// SPDX-License-Identifier: Apache-2.0
// The process's file events: every directory the library watches, for every Spool that waits and
// every Watcher, is heard through one watch of the operating system's (one inotify instance on
// Linux; on Windows one thread that keeps a directory-change read pending on each directory), so
// a thousand watched perches cost one instance and one thread, not a thousand. It is the one
// piece of state the library shares across a process, for that reason alone; a process with no
// subscription holds none of it (no thread, no descriptor): the last subscription to end stops
// the thread and closes the instance, and the next one makes them again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <perch/common/spool_error.hpp>

namespace common::spool {

// Whether DirectorySubscription::tell_queued() tells what the system has queued (Linux, where a
// change is queued within the system call that made it). Elsewhere it tells nothing, and a change
// is told only once the events thread has read it.
#if defined(__linux__)
inline constexpr bool kTellsQueued = true;
#else
inline constexpr bool kTellsQueued = false;
#endif

// One event in a watched directory, as a subscriber is told it.
struct DirectoryEvent {
  enum class What : std::uint8_t {
    // An entry was written, created, deleted, or moved in or out (`name` says which).
    changed,
    // The directory itself was removed or moved away: no event will come for its path again
    // through this subscription (subscribe again to hear what is there now).
    gone,
    // Events were dropped (the system's queue overflowed): anything may have changed, in every
    // directory. Every subscriber is told.
    lost,
  };
  What what = What::changed;
  // The entry's name within the directory; empty for `gone` and `lost`.
  std::string_view name;
  // The entry is a directory (known for entries created or moved in).
  bool is_directory = false;
  // The entry was created or moved in (rather than written, deleted or moved out).
  bool appeared = false;
};

// Called on the events thread for each event (or on the thread of a tell_queued() call), while
// the process's watch is locked, so that once a subscription has ended its callback never runs
// again: it must be short, must not block, and may take only a lock that is never held around a
// call into this header (a subscriber's own small mutex, an atomic, a WakeSignal).
using DirectoryCallback = std::function<void(const DirectoryEvent&)>;

class DirectorySubscription {
 public:
  DirectorySubscription() = default;
  DirectorySubscription(DirectorySubscription&&) noexcept;
  DirectorySubscription& operator=(DirectorySubscription&&) noexcept;
  DirectorySubscription(const DirectorySubscription&) = delete;
  DirectorySubscription& operator=(const DirectorySubscription&) = delete;
  // Ends the subscription: once it returns, its callback is not running and never runs again.
  // The directory's watch goes when its last subscription does.
  ~DirectorySubscription();

  [[nodiscard]] explicit operator bool() const noexcept { return entry_ != nullptr; }

  // Tells every subscriber, on this thread and before it returns, what the system has queued
  // and the events thread has not told yet: once it returns, every change made before the call
  // has been told. Events reach subscribers a little after the change that raised them; a caller
  // that must know whether anything changed up to now, without a look of its own, calls this
  // first. The same lock as the events thread's is taken: not from a callback.
  void tell_queued() const;

  struct Entry;  // the hub's record of this subscription; known to the implementation alone

 private:
  friend std::expected<DirectorySubscription, SpoolError> watch_directory(
      const std::filesystem::path& dir, DirectoryCallback on_event);
  explicit DirectorySubscription(std::shared_ptr<Entry> entry) noexcept;
  std::shared_ptr<Entry> entry_;
};

// Subscribes `on_event` to the events of `dir` from now on: whatever happens in it once this
// returns is told. `dir` must be a directory (a link is not followed: refused, as a file is).
// Past the system's limits: WatchLimitReached, naming the limit. Otherwise a FileSystemFailure
// for `dir` (gone, not a directory, no permission), or std::errc::not_supported where the system
// has no file events.
[[nodiscard]] std::expected<DirectorySubscription, SpoolError> watch_directory(
    const std::filesystem::path& dir, DirectoryCallback on_event);

}  // namespace common::spool
