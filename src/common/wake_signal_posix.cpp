// SPDX-License-Identifier: Apache-2.0
// WakeSignal on POSIX: an eventfd on Linux, a pipe elsewhere, holding one count (or byte) while
// the flag is up. A flag changed without the lock would let a clear() read the descriptor before
// a racing raise() has written it, leaving it readable with the flag down (and every later
// raise() skipping its write); so the flag changes only under the lock, together with the write
// or the read. Asked without the lock it only skips a call that would change nothing: the flag
// goes up before the write and down after the read, so a descriptor is never readable while a
// reader of the flag finds it down.
#include "common/wake_signal.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace common::spool {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<WakeSignal, std::error_code> WakeSignal::make() {
  WakeSignal signal;
  signal.raised_ = std::make_unique<std::atomic<bool>>(false);
  signal.lock_ = std::make_unique<std::mutex>();
#if defined(__linux__)
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  signal.read_fd_ = fd;
  signal.write_fd_ = fd;
#else
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return std::unexpected(last_error());
  signal.read_fd_ = fds[0];
  signal.write_fd_ = fds[1];
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      return std::unexpected(last_error());
    }
  }
#endif
  return signal;
}

WakeSignal::WakeSignal(WakeSignal&& other) noexcept
    : raised_(std::move(other.raised_)),
      lock_(std::move(other.lock_)),
      read_fd_(std::exchange(other.read_fd_, -1)),
      write_fd_(std::exchange(other.write_fd_, -1)) {}

WakeSignal& WakeSignal::operator=(WakeSignal&& other) noexcept {
  if (this != &other) {
    WakeSignal old(std::move(*this));
    raised_ = std::move(other.raised_);
    lock_ = std::move(other.lock_);
    read_fd_ = std::exchange(other.read_fd_, -1);
    write_fd_ = std::exchange(other.write_fd_, -1);
  }
  return *this;
}

WakeSignal::~WakeSignal() {
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

void WakeSignal::raise() noexcept {
  // Seen up, it stays readable until a clear() that comes after this call, as the caller wants.
  if (raised_->load()) return;
  const std::scoped_lock lock(*lock_);
  if (raised_->load()) return;
  // Up before the descriptor is readable: a clear() that finds it down skips the read, and
  // must not leave behind a descriptor this call made readable a moment before.
  raised_->store(true);
#if defined(__linux__)
  const std::uint64_t one = 1;
  while (::write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
#else
  const char one = 1;
  while (::write(write_fd_, &one, 1) < 0 && errno == EINTR) {
  }
#endif
}

bool WakeSignal::clear() noexcept {
  if (!raised_->load()) return false;
  const std::scoped_lock lock(*lock_);
  if (!raised_->load()) return false;
  // An eventfd's read takes the whole count; a pipe holds one byte while raised.
  std::uint64_t count = 0;
  while (::read(read_fd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  raised_->store(false);
  return true;
}

bool WakeSignal::raised() const noexcept { return raised_->load(); }

Wake WakeSignal::handle() const noexcept { return read_fd_; }

}  // namespace common::spool
