// SPDX-License-Identifier: Apache-2.0
// Listener: a connection of its own that LISTENs on the spool channel and tells which perches
// were notified since it was last asked. One serves a waiting Spool (its one perch) or a Watcher
// (many perches) on one server. It never fails for the server's sake: a lost or unreachable
// server puts it down, with the reason kept, and it connects again with backoff; whenever it may
// have missed a notification (down, or just back) it says so, and the caller looks at every
// perch it cares about. Used by one thread at a time. Internal to the server spool.
#pragma once

#include <perch/common/spool_error.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "common/change_watch.hpp"  // Wake
#include "common/server/pq.hpp"

namespace common::spool::server {

struct ListenerTiming {
  // Silent this long, the listener sends an empty query; no answer within as long again, its
  // socket is taken for half-open and dropped. The caller's fallback look interval.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(2)};
  // Reconnection attempts: the first this soon after a loss, each later one twice as late as
  // the one before, up to the longest.
  std::chrono::milliseconds first_backoff{10};
  std::chrono::milliseconds longest_backoff{1000};
};

// What ended a wait. Notifications are kept whatever ends it, for notified().
enum class Heard {
  notified,    // a notification came: notified() names its perches
  look_again,  // down, or back after being down: something may have been missed
  woken,       // the caller's wake
  signalled,   // the second wake (a WakeSignal of the caller's)
  timed_out,
};

class Listener {
 public:
  // Connects to `uri` and listens. A failure is kept (reason()) and retried by wait(); the
  // listener starts out owing a look either way.
  static Listener start(std::string uri, ListenerTiming timing);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() = default;

  // Waits until a notification is there, a look is owed, `wake` or `signal` ends it (readable,
  // hung up, in error; kNoWake: none), or `deadline` passes; a passed deadline still reads what
  // the socket holds and asks both wakes once. Keeps the connection alive and reconnects while
  // it waits. Fails only for a wake that is not an open descriptor (bad_file_descriptor).
  std::expected<Heard, std::error_code> wait(std::chrono::steady_clock::time_point deadline,
                                             Wake wake, Wake signal = kNoWake);

  // The perches notified since the last clear_notified(); a look owed (take_look_again()) may
  // concern any perch.
  [[nodiscard]] const std::set<std::string>& notified() const noexcept { return notified_; }
  void clear_notified() noexcept { notified_.clear(); }
  // Whether a look at every perch is owed, forgetting it. Called before looking.
  bool take_look_again() noexcept;

  // Whether the listening connection is up and listening.
  [[nodiscard]] bool up() const noexcept { return connection_.has_value(); }
  // Why it is down (a ConnectionFailure); none while it is up.
  [[nodiscard]] const std::optional<SpoolError>& reason() const noexcept { return reason_; }
  // The listening session's process id on the server; 0 while down.
  [[nodiscard]] int backend_pid() const noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  Listener(std::string uri, ListenerTiming timing);

  // Connects and listens; down with the reason when that fails.
  void connect();
  void go_down(SpoolError why);
  void go_down_lost(std::string_view reason);
  // Reads what the socket holds: notifications into notified_, the keep-alive's answer. Goes
  // down when the connection is lost.
  void consume();
  void collect_notifications();
  // Sends the empty query, or finds the one sent unanswered for too long.
  void keep_alive(Clock::time_point now);
  // When the listener next has something of its own to do: keep-alive or reconnection.
  [[nodiscard]] Clock::time_point next_chore() const noexcept;

  std::string uri_;
  ListenerTiming timing_;
  std::optional<Connection> connection_;
  std::optional<SpoolError> reason_;
  std::set<std::string> notified_;
  bool look_again_ = true;
  Clock::time_point heard_at_{};                  // last answer or notification read
  std::optional<Clock::time_point> pinged_at_{};  // the keep-alive awaiting its answer
  Clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
};

// What a poll of the listener's socket and the wakes found; in listener_posix.cpp.
struct Polled {
  bool woken = false;
  bool signalled = false;
  bool readable = false;
};
std::expected<Polled, std::error_code> poll_listener(int socket, Wake wake, Wake signal,
                                                     std::chrono::milliseconds timeout);

}  // namespace common::spool::server
