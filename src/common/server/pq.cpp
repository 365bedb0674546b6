// SPDX-License-Identifier: Apache-2.0
#include "common/server/pq.hpp"

#include <libpq-fe.h>

namespace common::spool::server {

// TODO(server): the client library's handles; until then only the types exist.
struct Connection::State {
  struct Finish {
    void operator()(pg_conn* conn) const noexcept { PQfinish(conn); }
  };
  std::unique_ptr<pg_conn, Finish> conn;
  std::string server;
};

void Result::Clear::operator()(pg_result* result) const noexcept { PQclear(result); }

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

}  // namespace common::spool::server
