// SPDX-License-Identifier: Apache-2.0
// The listener's connection: made and listening, read without blocking, kept alive, and made
// again after a loss. The wait on its socket is the system's (listener_posix.cpp).
#include "common/server/listener.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>

#include "common/server/wait_statements.hpp"

namespace common::spool::server {

namespace {

// The client library's last words, without the line end it puts after them.
std::string last_words(pg_conn* conn) {
  std::string words = conn != nullptr ? PQerrorMessage(conn) : "";
  while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
  return words;
}

}  // namespace

Listener::Listener(std::string uri, ListenerTiming timing)
    : uri_(std::move(uri)), timing_(timing) {}

Listener Listener::start(std::string uri, ListenerTiming timing) {
  timing.keep_alive = std::max(timing.keep_alive, std::chrono::milliseconds(1));
  timing.first_backoff = std::max(timing.first_backoff, std::chrono::milliseconds(1));
  timing.longest_backoff = std::max(timing.longest_backoff, timing.first_backoff);
  Listener listener(std::move(uri), timing);
  listener.connect();
  return listener;
}

bool Listener::take_look_again() noexcept { return std::exchange(look_again_, false); }

int Listener::backend_pid() const noexcept { return connection_ ? connection_->backend_pid() : 0; }

void Listener::connect() {
  auto opened = Connection::open(uri_);
  if (!opened) {
    go_down(std::move(opened).error());
    return;
  }
  if (auto listening = opened->execute(statements::kListen); !listening) {
    go_down(std::move(listening).error());
    return;
  }
  connection_.emplace(std::move(*opened));
  reason_.reset();
  backoff_ = std::chrono::milliseconds(0);
  heard_at_ = Clock::now();
  pinged_at_.reset();
  // Whatever was sent while no one listened is found by the look this owes.
  look_again_ = true;
  collect_notifications();
}

void Listener::go_down(SpoolError why) {
  // A notification may have been lost with the connection. While it stays down, the caller's
  // own timer looks: a failed attempt owes no look.
  if (connection_) look_again_ = true;
  connection_.reset();
  reason_ = std::move(why);
  pinged_at_.reset();
  backoff_ = backoff_.count() == 0 ? timing_.first_backoff
                                   : std::min(backoff_ * 2, timing_.longest_backoff);
  retry_at_ = Clock::now() + backoff_;
}

void Listener::go_down_lost(std::string_view reason) {
  std::string server = connection_ ? connection_->server() : std::string();
  std::string words = "the listening connection: " + std::string(reason);
  if (connection_) {
    const std::string said = last_words(connection_->native_handle());
    if (!said.empty()) words += ": " + said;
  }
  go_down(ConnectionFailure{std::move(server), "connection lost", std::move(words)});
}

void Listener::collect_notifications() {
  pg_conn* conn = connection_->native_handle();
  while (PGnotify* notify = PQnotifies(conn)) {
    if (schema::kChannel == notify->relname) notified_.emplace(notify->extra);
    PQfreemem(notify);
  }
}

void Listener::consume() {
  pg_conn* conn = connection_->native_handle();
  if (PQconsumeInput(conn) == 0 || PQstatus(conn) == CONNECTION_BAD) {
    collect_notifications();  // what came before the end still counts
    go_down_lost("closed");
    return;
  }
  heard_at_ = Clock::now();
  collect_notifications();
  while (pinged_at_ && PQisBusy(conn) == 0) {
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) {
      pinged_at_.reset();
      break;
    }
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_EMPTY_QUERY) {
      go_down_lost("the keep-alive failed");
      return;
    }
  }
}

void Listener::keep_alive(Clock::time_point now) {
  if (pinged_at_) {
    if (now - *pinged_at_ >= timing_.keep_alive) {
      go_down_lost("no answer to the keep-alive (a half-open connection)");
    }
    return;
  }
  if (now - heard_at_ < timing_.keep_alive) return;
  if (PQsendQuery(connection_->native_handle(), statements::kKeepAlive) == 0) {
    go_down_lost("the keep-alive could not be sent");
    return;
  }
  pinged_at_ = now;
}

Listener::Clock::time_point Listener::next_chore() const noexcept {
  if (!connection_) return retry_at_;
  return (pinged_at_ ? *pinged_at_ : heard_at_) + timing_.keep_alive;
}

std::expected<Heard, std::error_code> Listener::wait(Clock::time_point deadline, Wake wake,
                                                     Wake signal) {
  for (;;) {
    const auto now = Clock::now();
    if (!connection_ && now >= retry_at_) connect();
    if (connection_) keep_alive(now);
    const bool owed = look_again_ || !notified_.empty();
    const auto until = owed ? now : std::min(deadline, next_chore());
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                               std::chrono::milliseconds(0));
    auto polled = poll_listener(connection_ ? PQsocket(connection_->native_handle()) : -1, wake,
                                signal, left);
    if (!polled) return std::unexpected(polled.error());
    if (polled->readable && connection_) consume();
    // The wakes first, as on a spool file: the caller wanted the wait over.
    if (polled->woken) return Heard::woken;
    if (polled->signalled) return Heard::signalled;
    if (look_again_) return Heard::look_again;
    if (!notified_.empty()) return Heard::notified;
    if (Clock::now() >= deadline) return Heard::timed_out;
  }
}

}  // namespace common::spool::server
