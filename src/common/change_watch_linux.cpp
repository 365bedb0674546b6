// SPDX-License-Identifier: Apache-2.0
// The change watch on Linux: one inotify instance watching the spool's directory. A commit in
// write-ahead-log mode writes the log ("-wal"), a checkpoint writes the file and truncates or
// resets the log, the last connection to close deletes it and the next writer creates it again;
// in rollback-journal mode a commit writes the file and creates and deletes "-journal". All of
// these are events on names in the directory, so watching the directory sees every one, even
// for a log that does not exist yet. The shared-memory index ("-shm") is written through a
// mapping, which raises no events, and is left out by name besides.
#include "common/change_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace common::spool {
namespace {

constexpr std::uint32_t kEvents = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

ChangeWatch::ChangeWatch(int fd, std::string file_name) noexcept
    : fd_(fd), file_name_(std::move(file_name)) {}

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_name_(std::move(other.file_name_)),
      gone_(other.gone_) {}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_name_ = std::move(other.file_name_);
    gone_ = other.gone_;
  }
  return *this;
}

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ChangeWatch, std::error_code> ChangeWatch::open(const std::filesystem::path& dir,
                                                              std::string_view file_name) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  ChangeWatch watch(fd, std::string(file_name));  // closes the instance on every path
  // IN_ONLYDIR: a link or file planted where the directory was is refused, not followed.
  if (::inotify_add_watch(fd, dir.c_str(), kEvents | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    return std::unexpected(last_error());
  }
  return watch;
}

bool ChangeWatch::names_ours(std::string_view name) const {
  if (!name.starts_with(file_name_)) return false;
  const std::string_view suffix = name.substr(file_name_.size());
  return suffix.empty() || suffix == "-wal" || suffix == "-journal";
}

std::expected<bool, std::error_code> ChangeWatch::read_events() {
  // Aligned for the event records the kernel writes into it.
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ours;
    if (n < 0) return std::unexpected(last_error());
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const char* name = buffer.data() + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      // An overflowed queue may have dropped one of ours.
      if ((event.mask & IN_Q_OVERFLOW) != 0) ours = true;
      if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        gone_ = true;
        ours = true;
      }
      if (event.len > 0 && names_ours(std::string_view(name, ::strnlen(name, event.len)))) {
        ours = true;
      }
    }
  }
}

std::expected<bool, std::error_code> ChangeWatch::arm() { return read_events(); }

std::expected<WaitOutcome, std::error_code> ChangeWatch::wait(std::chrono::milliseconds timeout,
                                                              Wake wake_fd) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    // Gone, the watch only looks at the wake: a caller that waits again and again on a stale
    // watch is still stopped by it.
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), gone_ ? 0 : poll_ms(time_left(deadline)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(last_error());
    if (fds[1].revents != 0) return wake_outcome(fds[1].revents);
    if (gone_) return WaitOutcome::changed;
    if (ready == 0) {
      // poll takes at most INT_MAX ms: a longer wait is made of several.
      if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::timed_out;
      continue;
    }
    auto ours = read_events();
    if (!ours) return std::unexpected(ours.error());
    if (*ours) return WaitOutcome::changed;
  }
}

}  // namespace common::spool
