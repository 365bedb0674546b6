// SPDX-License-Identifier: Apache-2.0
// A Watcher's perches on one server: a thread of their own that waits on one listening
// connection for the server's notifications, looks at every perch a batch of them named in one
// query on a connection of its own, looks at all of them on a fallback timer, after the
// listener was down, and when a lease or a delay falls due, and hands what it found to the
// Watcher (WatchSink), which keeps the one ready set of file and server perches alike.
// Internal to the library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <perch/common/spool_error.hpp>
#include <perch/common/spool_options.hpp>

#include "common/wake_signal.hpp"

namespace common::spool::server {

// What a look at one watched perch found.
struct PerchLook {
  std::uint64_t id = 0;
  std::uint64_t ticket = 0;  // the asked look it answers; 0: none
  // False when the look could not be made (the server was out of reach): only the ticket is
  // answered, what the perch showed before stands, and it is looked at again soon.
  bool seen = true;
  bool available = false;
  std::optional<SpoolError> error;
};

// Where a ServerWatch hands what it finds: called on its thread, with none of its locks held.
class WatchSink {
 public:
  virtual void server_looked(std::vector<PerchLook> looks) = 0;
  // Perches the server lists that a watch of all of them may not have yet.
  virtual void server_listed(const std::string& uri, const std::vector<std::string>& perches) = 0;
  // The thread itself failed (out of memory): the Watcher fails.
  virtual void server_failed(SpoolError error) = 0;

 protected:
  WatchSink() = default;
  WatchSink(const WatchSink&) = default;
  WatchSink& operator=(const WatchSink&) = default;
  ~WatchSink() = default;
};

class ServerWatch {
 public:
  // Starts the thread for the server at `uri`; its listening connection is made there, and
  // retried with backoff while the server is out of reach. `options` give the fallback look's
  // interval (server_fallback_interval) and the clock leases and delays are judged by.
  static std::expected<std::unique_ptr<ServerWatch>, SpoolError> start(std::string uri,
                                                                       const SpoolOptions& options,
                                                                       WatchSink& sink);
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;
  ~ServerWatch();  // stops the thread, closes both connections

  // Watches perch `name` as `id` (again, when it is watched already) and looks at it; the look
  // answers `ticket`. Any thread; never blocks on the server.
  void watch(std::uint64_t id, std::string name, std::uint64_t ticket);
  void unwatch(std::uint64_t id);
  // Whether every perch the server lists, now and later, is handed to server_listed().
  void watch_all(bool all);

 private:
  ServerWatch(std::string uri, const SpoolOptions& options, WatchSink& sink, WakeSignal signal);
  void run();

  struct Asked {
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t ticket = 0;
  };

  const std::string uri_;
  const SpoolOptions options_;
  WatchSink& sink_;
  WakeSignal signal_;  // raised by the callers' asks, heard beside the listener's socket

  mutable std::mutex mutex_;
  bool stopping_ = false;
  bool all_ = false;
  std::vector<Asked> asked_;
  std::vector<std::uint64_t> unwatched_;

  std::thread thread_;
};

}  // namespace common::spool::server
