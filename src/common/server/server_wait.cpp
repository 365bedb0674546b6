// SPDX-License-Identifier: Apache-2.0
// wait_pending on a server: a listening connection of the Spool's own hears every send's
// notification (listener.hpp); a look asks whether anything is available and when the next
// lease ends or delay passes. The listener is up before the look, so a send committed between
// them is heard; a look on a timer (server_fallback_interval) makes up for what a lost
// connection missed, and is the only way of hearing while the listener is down.
#include <algorithm>

#include "common/error_macros.hpp"
#include "common/server/server_spool.hpp"
#include "common/server/wait_statements.hpp"

namespace common::spool {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kShortestFallback = std::chrono::milliseconds(10);

struct Look {
  bool available = false;
  std::optional<SteadyClock::time_point> due;  // the next lease end or delay, on this clock
};

std::expected<Look, SpoolError> look_once(Spool::ServerState& state) {
  const std::int64_t now = state.millis().time_since_epoch().count();
  SPOOL_ASSIGN_OR_RETURN(
      const auto result,
      state.connection.run(server::statements::kWaitLook,
                           server::Params().text(state.perch).integer(state.secs()).integer(now)));
  if (result.rows() != 1) return std::unexpected(SpoolError(NoRow{}));
  SPOOL_ASSIGN_OR_RETURN(const std::int64_t available, result.integer(0, 0));
  Look found{.available = available != 0, .due = std::nullopt};
  if (!result.is_null(0, 1)) {
    SPOOL_ASSIGN_OR_RETURN(const std::int64_t due, result.integer(0, 1));
    // A millisecond after it, so that the look then finds it due.
    found.due = deadline_after(std::chrono::milliseconds(due - now + 1));
  }
  return found;
}

// The look changes nothing, so a connection lost under it is made again and the look asked once
// more (one lost before it is made again by the look's statement itself): a wait that lasts for
// days outlives a server restart.
std::expected<Look, SpoolError> look(Spool::ServerState& state) {
  auto found = look_once(state);
  if (found || !state.connection.lost()) return found;
  SPOOL_RETURN_IF_ERROR(state.connection.reconnect());
  return look_once(state);
}

SpoolError wake_error(const std::error_code& ec) {
  return SpoolError(FileSystemFailure{ec, std::filesystem::path()});
}

}  // namespace

std::optional<SpoolError> Spool::ServerState::polling_reason() const {
  if (!listener || listener->up() || !listener->reason()) return std::nullopt;
  const SpoolError& why = *listener->reason();
  const auto* failure = why.get_if<ConnectionFailure>();
  const std::string every =
      "; wait_pending looks every " +
      std::to_string(std::max(options.server_fallback_interval, kShortestFallback).count()) +
      " ms until it is back";
  if (failure == nullptr) {
    return ConnectionFailure{connection.server(), "listening connection down",
                             why.describe() + every};
  }
  return ConnectionFailure{failure->server.empty() ? connection.server() : failure->server,
                           failure->reason, failure->message + every};
}

std::expected<bool, SpoolError> Spool::ServerState::wait(std::chrono::milliseconds timeout,
                                                         int wake_fd) {
  const auto deadline = deadline_after(timeout);
  const auto fallback = std::max(options.server_fallback_interval, kShortestFallback);
  // A wait that only looks makes no listening connection (a session on the server).
  if (timeout > std::chrono::milliseconds::zero() && !listener) {
    listener.emplace(server::Listener::start(
        uri, server::ListenerTiming{.keep_alive = fallback,
                                    .first_backoff = std::chrono::milliseconds(10),
                                    .longest_backoff = std::chrono::seconds(1)}));
  }
  for (;;) {
    // Forgotten before the look: what comes after it is heard again.
    if (listener) {
      listener->clear_notified();
      (void)listener->take_look_again();
    }
    SPOOL_ASSIGN_OR_RETURN(const Look found, look(*this));
    if (found.available) return true;
    const auto next_look = deadline_after(fallback);
    auto until = std::min(deadline, next_look);
    if (found.due) until = std::min(until, *found.due);
    if (!listener) {
      // Only looking: the wake is asked all the same, so a bad one is refused here too.
      auto woken = wait_for_wake(wake_fd, std::chrono::milliseconds(0));
      if (!woken) return std::unexpected(wake_error(woken.error()));
      return false;
    }
    bool again = false;
    while (!again) {
      auto heard = listener->wait(until, wake_fd);
      if (!heard) return std::unexpected(wake_error(heard.error()));
      switch (*heard) {
        case server::Heard::woken:
        case server::Heard::signalled:
          return false;
        case server::Heard::look_again:
          again = true;
          break;
        case server::Heard::notified:
          // Others' perches keep the wait going without a look.
          again = listener->notified().contains(perch);
          if (!again) listener->clear_notified();
          break;
        case server::Heard::timed_out:
          if (SteadyClock::now() >= deadline) return false;
          again = true;  // the fallback look, or a lease or delay due
          break;
      }
    }
  }
}

}  // namespace common::spool
