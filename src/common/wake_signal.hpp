// SPDX-License-Identifier: Apache-2.0
// WakeSignal: a flag that any thread raises and another waits on beside its other descriptors or
// handles: an eventfd on Linux (one descriptor), a manual-reset event on Windows, a pipe on other
// POSIX systems. Readable (signalled) from the first raise() until clear(); raising it again
// before then costs no system call.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/change_watch.hpp"  // Wake

namespace common::spool {

class WakeSignal {
 public:
  [[nodiscard]] static std::expected<WakeSignal, std::error_code> make();

  WakeSignal(WakeSignal&& other) noexcept;
  WakeSignal& operator=(WakeSignal&& other) noexcept;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal();

  // Makes the handle readable. Any thread, at any time, also under a lock; never fails (an
  // eventfd's counter cannot overflow from one raise between clears).
  void raise() noexcept;
  // Makes it unreadable again; returns whether it was raised.
  bool clear() noexcept;
  // Whether it is raised, without a system call.
  [[nodiscard]] bool raised() const noexcept;

  // What to poll (POLLIN) or wait on. Owned here.
  [[nodiscard]] Wake handle() const noexcept;

 private:
  WakeSignal() = default;
  // The flag, apart from the object, so that raise() from another thread stays valid across a
  // move of this one.
  std::unique_ptr<std::atomic<bool>> raised_;
#if defined(_WIN32)
  void* event_ = nullptr;
#else
  // Held around the flag's change and the system call that goes with it, so that a raise and a
  // clear racing each other cannot leave the descriptor readable with the flag down, or the
  // other way round. Taken only when the flag changes; a leaf lock, so raise() may be called
  // under any other.
  std::unique_ptr<std::mutex> lock_;
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same as read_fd_ for an eventfd
#endif
};

}  // namespace common::spool
