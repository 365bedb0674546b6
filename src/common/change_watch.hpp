// SPDX-License-Identifier: Apache-2.0
// Wakes a waiting reader when a spool's files may have changed: a subscription to the process's
// file events for the spool's directory (file_events.hpp), where the system has them, nothing
// elsewhere, where the Spool asks the engine's change counter instead. A wake-up without a change
// is allowed; a change without one is not.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <perch/common/spool_error.hpp>

#include "common/file_events.hpp"

namespace common::spool {

enum class WaitOutcome { changed, woken, timed_out };

// Whether the entry `name` of a spool's directory is one a commit to `file_name` changes: the
// file, its write-ahead log or its rollback journal (the log's index raises no event).
[[nodiscard]] bool names_spool(std::string_view file_name, std::string_view name);

// What else ends a wait: on POSIX a descriptor, readable, hung up or in error (none when
// negative); on Windows a HANDLE to a waitable object, signalled (none when null).
#if defined(_WIN32)
using Wake = void*;
inline constexpr Wake kNoWake = nullptr;
#else
using Wake = int;
inline constexpr Wake kNoWake = -1;
#endif

// The wake a caller's descriptor stands for: itself on POSIX; on Windows, where descriptors of
// the C run-time cannot be waited on, none for a negative one and not_supported otherwise.
[[nodiscard]] std::expected<Wake, std::error_code> wake_from_fd(int wake_fd);

// Waits until `wake` ends the wait or `timeout` has passed: woken or timed_out. Interrupted by
// a signal, it goes on waiting for what is left. A wake that is not an open descriptor (or
// handle) is an error, not a wake: it would end every wait at once.
[[nodiscard]] std::expected<WaitOutcome, std::error_code> wait_for_wake(
    Wake wake, std::chrono::milliseconds timeout);

// The same, also ended (changed) once `change` is readable or signalled; the wake, looked at
// first, wins when both are.
[[nodiscard]] std::expected<WaitOutcome, std::error_code> wait_for_change_or_wake(
    Wake change, Wake wake, std::chrono::milliseconds timeout);

// The moment `timeout` from now, for a wait: now when it is zero or negative, and the clock's
// last moment when adding it would overflow (milliseconds::max() is "for ever").
[[nodiscard]] inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  if (timeout >= std::chrono::floor<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// What is left until `deadline`, rounded up to whole milliseconds: zero or less once it has
// passed, never zero while some of it is left.
[[nodiscard]] inline std::chrono::milliseconds time_left(
    std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

#if defined(_WIN32)
// What is left of a wait as WaitForSingleObject and WaitForMultipleObjects take it: from 0 to
// just below INFINITE, which would never end; a longer wait is made of several.
[[nodiscard]] unsigned long wait_ms(std::chrono::milliseconds left);
#else
// What is left of a wait as poll takes it: from 0 to INT_MAX.
[[nodiscard]] int poll_ms(std::chrono::milliseconds left);

// What the wake's revents from poll say: woken, or EBADF for a descriptor that is not open.
[[nodiscard]] std::expected<WaitOutcome, std::error_code> wake_outcome(short revents);
#endif

class ChangeWatch {
 public:
  // Watches the directory `dir` for what a commit to `file_name` there changes: the file, its
  // write-ahead log and rollback journal written, truncated, created, deleted or renamed.
  // Fails with std::errc::not_supported where the system has no such events.
  [[nodiscard]] static std::expected<ChangeWatch, std::error_code> open(
      const std::filesystem::path& dir, std::string_view file_name);
  // The same, with the error as a Spool gives it: WatchLimitReached past the system's limits,
  // FileSystemFailure for the directory otherwise (not_supported where there are no events).
  [[nodiscard]] static std::expected<ChangeWatch, SpoolError> watch(
      const std::filesystem::path& dir, std::string_view file_name);

  ChangeWatch(ChangeWatch&& other) noexcept;
  ChangeWatch& operator=(ChangeWatch&& other) noexcept;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Forgets the changes seen so far, saying whether one of them was the spool's; whatever changes
  // after this makes wait() return changed. Called before looking at the spool, so that nothing
  // committed after the look is missed.
  [[nodiscard]] std::expected<bool, std::error_code> arm();

  // Returns changed once a change was seen since arm(), woken or timed_out as wait_for_wake.
  // The directory itself removed or moved counts as a change, and so does every wait after it
  // (the Spool then finds its file gone, or makes a new watch); the wake is looked at all the
  // same, and wins.
  [[nodiscard]] std::expected<WaitOutcome, std::error_code> wait(std::chrono::milliseconds timeout,
                                                                 Wake wake);

  // Whether a change was heard since arm() (or the directory went), without forgetting it: every
  // change made before this call counts, what the system has queued is told first.
  [[nodiscard]] bool heard() const;

  // Whether the directory was removed or moved since open(), as the last arm() or wait() found:
  // this watch no longer hears what happens at its path, even once a directory is there again.
  [[nodiscard]] bool stale() const noexcept { return gone_; }

 private:
  // Reads every queued event: whether one of them names the spool's files or the directory.
  [[nodiscard]] std::expected<bool, std::error_code> read_events();
  bool names_ours(std::string_view name) const;
  // What the subscription's callback tells, apart from the object so that it stays where the
  // callback finds it across a move: whether the spool was heard, and the signal it raises.
  struct Heard;
  ChangeWatch(std::unique_ptr<Heard> heard, std::string file_name) noexcept;
  std::unique_ptr<Heard> heard_;
  DirectorySubscription subscription_;  // after heard_: ends before it goes
  std::string file_name_;
  bool gone_ = false;  // the directory went away: no event will come again
};

}  // namespace common::spool
