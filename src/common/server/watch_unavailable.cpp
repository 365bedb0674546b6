// SPDX-License-Identifier: Apache-2.0
// The server's perches and a Watcher's look at them, in a build without PostgreSQL's client
// library: refused as a server root is (server_unavailable.cpp), so no ServerWatch is ever made.
#include <perch/common/spool_root.hpp>

#include "common/server/perches.hpp"
#include "common/server/server_watch.hpp"

namespace common::spool::server {
namespace {
ConnectionFailure unavailable(std::string_view uri) {
  return ConnectionFailure{redact_server_uri(uri), "not supported in this build",
                           "built without the PostgreSQL client library"};
}
}  // namespace

std::expected<std::vector<std::string>, SpoolError> list_perches(Connection&) {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<std::string>, SpoolError> list_perches(std::string_view uri) {
  return std::unexpected(unavailable(uri));
}

std::expected<std::unique_ptr<ServerWatch>, SpoolError> ServerWatch::start(std::string uri,
                                                                           const SpoolOptions&,
                                                                           WatchSink&) {
  return std::unexpected(SpoolError(unavailable(uri)));
}

ServerWatch::~ServerWatch() = default;
void ServerWatch::watch(std::uint64_t, std::string, std::uint64_t) {}
void ServerWatch::unwatch(std::uint64_t) {}
void ServerWatch::watch_all(bool) {}

}  // namespace common::spool::server
