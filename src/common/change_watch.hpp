// SPDX-License-Identifier: Apache-2.0
// Wakes a waiting reader when a spool's files may have changed: the operating system's file
// events where it has them (one file per system, chosen by the build), nothing elsewhere, where
// the Spool asks the engine's change counter instead. A wake-up without a change is allowed; a
// change without one is not.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common::spool {

enum class WaitOutcome { changed, woken, timed_out };

// Waits until `wake_fd` (none when negative) is readable, hung up or in error, or `timeout` has
// passed: woken or timed_out. Interrupted by a signal, it goes on waiting for what is left.
[[nodiscard]] std::expected<WaitOutcome, std::error_code> wait_for_wake(
    int wake_fd, std::chrono::milliseconds timeout);

class ChangeWatch {
 public:
  // Watches the directory `dir` for what a commit to `file_name` there changes: the file, its
  // write-ahead log and rollback journal written, truncated, created, deleted or renamed.
  // Fails with std::errc::not_supported where the system has no such events.
  [[nodiscard]] static std::expected<ChangeWatch, std::error_code> open(
      const std::filesystem::path& dir, std::string_view file_name);

  ChangeWatch(ChangeWatch&& other) noexcept;
  ChangeWatch& operator=(ChangeWatch&& other) noexcept;
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // Forgets the changes seen so far; whatever changes after this makes wait() return changed.
  // Called before looking at the spool, so that nothing committed after the look is missed.
  [[nodiscard]] std::expected<void, std::error_code> arm();

  // Returns changed once a change was seen since arm(), woken or timed_out as wait_for_wake.
  // The directory itself removed or moved counts as a change (the Spool then finds its file
  // gone).
  [[nodiscard]] std::expected<WaitOutcome, std::error_code> wait(std::chrono::milliseconds timeout,
                                                                 int wake_fd);

 private:
  ChangeWatch(int fd, std::string file_name) noexcept;
  // Reads every queued event: whether one of them names the spool's files or the directory.
  [[nodiscard]] std::expected<bool, std::error_code> read_events();
  bool names_ours(std::string_view name) const;
  int fd_ = -1;
  std::string file_name_;
  bool gone_ = false;  // the directory went away: no event will come again
};

}  // namespace common::spool
