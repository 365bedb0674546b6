// SPDX-License-Identifier: Apache-2.0
// What ends perch-spool's drain --follow, and the wait between its takes that it cuts short. One
// form per system, chosen by CMake: follow_stop_linux.cpp (SIGINT, SIGTERM, SIGHUP and SIGQUIT
// through a signalfd, standard output watched with epoll) and follow_stop_windows.cpp (the
// console's Ctrl+C, Ctrl+Break, close, logoff and shutdown through a control handler; standard
// output probed between steps of the wait); follow_stop_none.cpp refuses a follow elsewhere. Either
// way nothing interrupts a take: what ends the follow is only looked at between takes, so the take
// in progress commits first.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <perch/common/spool_error.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/watcher.hpp>

namespace tools {

class FollowStop {
 public:
  // Starts listening for what ends a follow: from here on, the signals or console events that
  // would end the process are taken as a reason instead. The description of the failure
  // otherwise. One at a time in a process.
  static std::expected<FollowStop, std::string> open();

  FollowStop(FollowStop&& other) noexcept;
  FollowStop& operator=(FollowStop&&) = delete;
  ~FollowStop();  // puts back what open() changed

  enum class Reason { none, signal, output_closed };

  // Why the follow should end now, if it should; never waits.
  Reason reason() const;

  // The spool's wait_pending, ended early by anything that makes reason() other than none: true
  // when a message may be pending, false when the wait ended without one (look at reason()).
  std::expected<bool, common::spool::SpoolError> wait(common::spool::Spool& spool) const;
  // The watcher's wait, ended early the same way: the perches it found ready, none when the wait
  // ended without any (look at reason()).
  std::expected<std::vector<common::spool::ReadyPerch>, common::spool::SpoolError> wait(
      common::spool::Watcher& watcher) const;

 private:
  struct State;
  explicit FollowStop(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace tools
