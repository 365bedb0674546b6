// SPDX-License-Identifier: Apache-2.0
// What ends a follow on Linux: SIGINT, SIGTERM, SIGHUP (the terminal or the ssh session closed)
// and SIGQUIT, taken as events on a descriptor rather than by a handler, and standard output hung
// up or in error (a pipe whose reader is gone). One epoll descriptor stands for all of them, and
// is what the spool's wait also wakes on. While it exists the signals stay blocked, so one that
// comes during a take ends the follow after the take has committed (a signal that killed the
// process there would leave what was printed pending, to be handed out again), and none is lost
// between a check and the wait.
#include "tools/follow_stop.hpp"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tools {

namespace {

// How long one wait lasts before the loop looks again; any wake-up ends it sooner.
constexpr std::chrono::hours kFollowWait{1};

std::unexpected<std::string> failure(std::string_view call) {
  return std::unexpected(
      fmt::format("cannot wait for signals: {}: {}", call, std::strerror(errno)));
}

}  // namespace

struct FollowStop::State {
  sigset_t signals{};
  sigset_t previous{};
  bool blocked = false;
  int signal_fd = -1;
  int epoll_fd = -1;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (signal_fd >= 0) ::close(signal_fd);
    if (blocked) (void)::sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
};

FollowStop::FollowStop(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FollowStop::FollowStop(FollowStop&& other) noexcept = default;
FollowStop::~FollowStop() = default;

std::expected<FollowStop, std::string> FollowStop::open() {
  auto stop = std::make_unique<State>();
  sigemptyset(&stop->signals);
  sigaddset(&stop->signals, SIGINT);
  sigaddset(&stop->signals, SIGTERM);
  sigaddset(&stop->signals, SIGHUP);
  sigaddset(&stop->signals, SIGQUIT);
  if (::sigprocmask(SIG_BLOCK, &stop->signals, &stop->previous) != 0) return failure("sigprocmask");
  stop->blocked = true;
  stop->signal_fd = ::signalfd(-1, &stop->signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stop->signal_fd < 0) return failure("signalfd");
  stop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (stop->epoll_fd < 0) return failure("epoll_create1");
  epoll_event on_signal{.events = EPOLLIN, .data = {.fd = stop->signal_fd}};
  if (::epoll_ctl(stop->epoll_fd, EPOLL_CTL_ADD, stop->signal_fd, &on_signal) != 0) {
    return failure("epoll_ctl");
  }
  // No events asked for: a hang-up or an error is reported all the same. A regular file
  // cannot be watched (EPERM) and never hangs up; its write errors end the follow instead.
  epoll_event on_output{.events = 0, .data = {.fd = STDOUT_FILENO}};
  if (::epoll_ctl(stop->epoll_fd, EPOLL_CTL_ADD, STDOUT_FILENO, &on_output) != 0 &&
      errno != EPERM) {
    return failure("epoll_ctl on standard output");
  }
  return FollowStop(std::move(stop));
}

FollowStop::Reason FollowStop::reason() const {
  signalfd_siginfo info{};
  if (::read(state_->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    return Reason::signal;
  }
  std::array<epoll_event, 2> events{};
  const int n = ::epoll_wait(state_->epoll_fd, events.data(), events.size(), 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == STDOUT_FILENO) return Reason::output_closed;
    if (events[i].data.fd == state_->signal_fd) return Reason::signal;
  }
  return Reason::none;
}

std::expected<bool, common::spool::SpoolError> FollowStop::wait(common::spool::Spool& spool) const {
  return spool.wait_pending(kFollowWait, state_->epoll_fd);
}

std::expected<std::vector<common::spool::ReadyPerch>, common::spool::SpoolError> FollowStop::wait(
    common::spool::Watcher& watcher) const {
  return watcher.wait(kFollowWait, state_->epoll_fd);
}

}  // namespace tools
