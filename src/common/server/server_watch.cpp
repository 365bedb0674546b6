// SPDX-License-Identifier: Apache-2.0
// The thread of a Watcher's perches on one server. Each round it takes the callers' asks, then
// what the listener heard: the perches notified since the last round, or, when the listener
// was down or is back (a notification may have been missed), every perch. Those, the ones whose
// lease or delay fell due and, on the fallback timer, all of them are looked at in one query;
// then it waits on the listener's socket and its own signal until the earliest of the fallback
// look and the next due time. LISTEN is in place before any look, so a send committed after a
// look is heard, and one committed before it is seen by it.
#include "common/server/server_watch.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "common/server/listener.hpp"
#include "common/server/perches.hpp"
#include "common/server/pq.hpp"
#include "common/server/watch_statements.hpp"

namespace common::spool::server {
namespace {

using Steady = std::chrono::steady_clock;

// The first pause before looking again after the server could not be reached, doubled up to
// the fallback interval.
constexpr std::chrono::milliseconds kFirstRetry{10};

struct Watched {
  std::string name;
  std::optional<Steady::time_point> due;  // a lease ends or a delay passes then
};

}  // namespace

ServerWatch::ServerWatch(std::string uri, const SpoolOptions& options, WatchSink& sink,
                         WakeSignal signal)
    : uri_(std::move(uri)), options_(options), sink_(sink), signal_(std::move(signal)) {}

std::expected<std::unique_ptr<ServerWatch>, SpoolError> ServerWatch::start(
    std::string uri, const SpoolOptions& options, WatchSink& sink) {
  auto signal = WakeSignal::make();
  if (!signal) return std::unexpected(SpoolError(FileSystemFailure{signal.error(), {}}));
  std::unique_ptr<ServerWatch> watch(
      new ServerWatch(std::move(uri), options, sink, std::move(*signal)));
  try {
    watch->thread_ = std::thread([w = watch.get()] {
      try {
        w->run();
      } catch (const std::exception&) {
        w->sink_.server_failed(
            FileSystemFailure{std::make_error_code(std::errc::not_enough_memory), {}});
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(SpoolError(FileSystemFailure{e.code(), {}}));
  }
  return watch;
}

ServerWatch::~ServerWatch() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  signal_.raise();
  if (thread_.joinable()) thread_.join();
}

void ServerWatch::watch(std::uint64_t id, std::string name, std::uint64_t ticket) {
  {
    const std::scoped_lock lock(mutex_);
    std::erase(unwatched_, id);
    asked_.push_back(Asked{id, std::move(name), ticket});
  }
  signal_.raise();
}

void ServerWatch::unwatch(std::uint64_t id) {
  {
    const std::scoped_lock lock(mutex_);
    std::erase_if(asked_, [&](const Asked& a) { return a.id == id; });
    unwatched_.push_back(id);
  }
  signal_.raise();
}

void ServerWatch::watch_all(bool all) {
  {
    const std::scoped_lock lock(mutex_);
    all_ = all;
  }
  signal_.raise();
}

void ServerWatch::run() {
  const auto fallback = std::max(options_.server_fallback_interval, std::chrono::milliseconds(1));
  Listener listener = Listener::start(uri_, ListenerTiming{.keep_alive = fallback});
  std::optional<Connection> connection;  // the looks', made on first use and after a loss
  std::map<std::uint64_t, Watched> perches;
  std::map<std::string, std::uint64_t, std::less<>> by_name;
  bool all = false;
  auto next_fallback = Steady::now() + fallback;
  auto retry = kFirstRetry;
  bool owed_all = false;  // a look at every perch failed and is owed

  const auto wall_ms = [&] {
    return (options_.clock ? options_.clock() : now_millis()).time_since_epoch().count();
  };

  for (;;) {
    // Cleared before the asks are taken: an ask made after this raises it again.
    (void)signal_.clear();
    std::vector<Asked> asked;
    std::vector<std::uint64_t> gone;
    bool was_all = all;
    {
      const std::scoped_lock lock(mutex_);
      if (stopping_) return;
      asked = std::exchange(asked_, {});
      gone = std::exchange(unwatched_, {});
      all = all_;
    }
    for (const auto id : gone) {
      if (const auto found = perches.find(id); found != perches.end()) {
        by_name.erase(found->second.name);
        perches.erase(found);
      }
    }
    std::map<std::uint64_t, std::uint64_t> to_look;  // id, the ticket it answers
    for (auto& a : asked) {
      if (auto found = perches.find(a.id); found != perches.end()) {
        by_name.erase(found->second.name);
      }
      by_name[a.name] = a.id;
      perches[a.id] = Watched{std::move(a.name), std::nullopt};
      auto& ticket = to_look[a.id];
      ticket = std::max(ticket, a.ticket);
    }

    const auto now = Steady::now();
    bool everything = listener.take_look_again() || owed_all || now >= next_fallback;
    bool rescan = all && (everything || !was_all);
    std::vector<std::string> unknown;
    for (const auto& name : listener.notified()) {
      if (const auto found = by_name.find(name); found != by_name.end()) {
        to_look.try_emplace(found->second, 0);
      } else if (all) {
        unknown.push_back(name);
      }
    }
    listener.clear_notified();
    for (const auto& [id, perch] : perches) {
      if (everything || (perch.due && *perch.due <= now)) to_look.try_emplace(id, 0);
    }
    if (everything) next_fallback = now + fallback;

    bool reached = true;
    if (!connection || connection->lost()) {
      auto opened = Connection::open(uri_);
      if (opened) {
        connection.emplace(std::move(*opened));
      } else {
        connection.reset();
        reached = false;
      }
    }
    // A perch sent to for the first time is heard by its name: the server lists it by then.
    if (reached && (rescan || !unknown.empty())) {
      auto listed = rescan ? list_perches(*connection)
                           : std::expected<std::vector<std::string>, SpoolError>(unknown);
      if (listed) {
        std::vector<std::string> fresh;
        for (auto& name : *listed) {
          if (!by_name.contains(name)) fresh.push_back(std::move(name));
        }
        if (!fresh.empty()) sink_.server_listed(uri_, fresh);
      } else {
        reached = false;
      }
    }

    std::vector<PerchLook> looks;
    if (reached && !to_look.empty()) {
      std::vector<std::string> names;
      names.reserve(to_look.size());
      for (const auto& [id, ticket] : to_look) names.push_back(perches.at(id).name);
      const std::int64_t ms = wall_ms();
      Params params;
      params.texts(names).integer(ms / 1000).integer(ms);
      auto rows = connection->run(statements::kWatchLook, params);
      if (rows) {
        const auto looked_at = Steady::now();
        std::map<std::string, int, std::less<>> row_of;
        for (int row = 0; row < rows->rows(); ++row) row_of.emplace(rows->text(row, 0), row);
        for (const auto& [id, ticket] : to_look) {
          Watched& perch = perches.at(id);
          PerchLook look;
          look.id = id;
          look.ticket = ticket;
          const auto row = row_of.find(perch.name);
          if (row == row_of.end()) {
            look.seen = false;
            looks.push_back(std::move(look));
            continue;
          }
          const int r = row->second;
          look.available = rows->text(r, 1) == "1";
          perch.due.reset();
          if (!rows->is_null(r, 2)) {
            if (auto due = rows->integer(r, 2)) {
              perch.due = looked_at +
                          std::chrono::milliseconds(std::max<std::int64_t>(*due - ms, 0)) +
                          std::chrono::milliseconds(1);
            }
          }
          if (rows->text(r, 3) != "1") {
            look.error = SpoolReplaced{{}, "was removed from the server"};
            perch.due.reset();
          }
          looks.push_back(std::move(look));
        }
      } else {
        reached = false;
      }
    }
    if (reached) {
      owed_all = false;
      retry = kFirstRetry;
    }
    if (!reached) {
      // Out of reach: what was asked is answered as not seen, and everything is looked at again
      // after a pause, longer each time, up to the fallback interval.
      for (const auto& [id, ticket] : to_look) {
        if (ticket == 0) continue;
        PerchLook look;
        look.id = id;
        look.ticket = ticket;
        look.seen = false;
        looks.push_back(std::move(look));
      }
      owed_all = true;
      next_fallback = Steady::now() + retry;
      retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(fallback));
      if (connection && connection->lost()) connection.reset();
    }
    if (!looks.empty()) sink_.server_looked(std::move(looks));

    auto deadline = next_fallback;
    for (const auto& [id, perch] : perches) {
      if (perch.due) deadline = std::min(deadline, *perch.due);
    }
    (void)listener.wait(deadline, kNoWake, signal_.handle());
  }
}

}  // namespace common::spool::server
