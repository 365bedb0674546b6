// SPDX-License-Identifier: Apache-2.0
#include "server_floor.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/server/schema.hpp"
#include "server_sql.hpp"

namespace bench::pg {

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void check(PGconn* conn, PGresult* result, std::string_view what) {
  const auto status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  std::string message = PQresultErrorMessage(result);
  if (message.empty()) message = PQerrorMessage(conn);
  throw std::runtime_error(fmt::format("{}: {}", what, message));
}

// "{1,2,3}", the server's array literal.
std::string array_of(const std::vector<Token>& tokens, bool leases) {
  std::string out = "{";
  for (const auto& t : tokens) {
    if (out.size() > 1) out += ',';
    out += std::to_string(leases ? t.lease : t.id);
  }
  return out + "}";
}

int run_command(const std::string& command) {
  std::fflush(stdout);
  return std::system(command.c_str());
}

}  // namespace

Connection::Connection(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    throw std::runtime_error(fmt::format("cannot connect: {}", PQerrorMessage(conn_.get())));
  }
  // The server's notices ("does not exist, skipping") are not the bench's output.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
}

void Connection::exec(const std::string& sql) {
  if (PQsendQuery(conn_.get(), sql.c_str()) != 1) {
    throw std::runtime_error(fmt::format("{}: {}", sql, PQerrorMessage(conn_.get())));
  }
  std::string failed;
  while (PGresult* r = PQgetResult(conn_.get())) {
    const Result owned(r);
    const auto status = PQresultStatus(r);
    if (failed.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      failed = PQresultErrorMessage(r);
    }
  }
  if (!failed.empty()) throw std::runtime_error(fmt::format("{}: {}", sql, failed));
}

std::string Connection::scalar(const std::string& sql) {
  const Result r(PQexec(conn_.get(), sql.c_str()));
  check(conn_.get(), r.get(), sql);
  if (PQntuples(r.get()) < 1) throw std::runtime_error(sql + ": no row");
  return PQgetvalue(r.get(), 0, 0);
}

Connection::Result Connection::run(std::string_view name, std::string_view sql,
                                   const std::vector<std::string>& params) {
  if (!prepared_.contains(name)) {
    const Result made(
        PQprepare(conn_.get(), std::string(name).c_str(), std::string(sql).c_str(), 0, nullptr));
    check(conn_.get(), made.get(), sql);
    prepared_.emplace(name);
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  Result r(PQexecPrepared(conn_.get(), std::string(name).c_str(), static_cast<int>(values.size()),
                          values.data(), nullptr, nullptr, 0));
  check(conn_.get(), r.get(), sql);
  return r;
}

Floor::Floor(const std::string& uri, std::string perch) : conn_(uri), perch_(std::move(perch)) {
  char* quoted = PQescapeLiteral(conn_.get(), perch_.c_str(), perch_.size());
  if (quoted == nullptr) throw std::runtime_error("PQescapeLiteral");
  notify_ = fmt::format("NOTIFY {}, {}", common::spool::server::schema::kChannel, quoted);
  PQfreemem(quoted);
}

void Floor::open_once(const std::string& uri, const std::string& perch) {
  Connection conn(uri);
  (void)conn.run("schema_version", sql::kSchemaVersion, {});
  conn.exec("BEGIN");
  (void)conn.run("make_perch", sql::kMakePerch, {perch, std::to_string(now_ms() / 1000)});
  conn.exec("COMMIT");
}

std::int64_t Floor::send(std::string_view from_id, std::string_view body) {
  return send(from_id, body, Notify::after_commit);
}

std::int64_t Floor::send(std::string_view from_id, std::string_view body, Notify notify) {
  conn_.exec("BEGIN");
  const auto r = conn_.run(
      "send", sql::kSend,
      {perch_, std::string(from_id), std::string(body), std::to_string(now_ms() / 1000), "0"});
  const std::int64_t id = std::stoll(PQgetvalue(r.get(), 0, 0));
  switch (notify) {
    case Notify::after_commit:
      // Sent with the COMMIT in one message, and run after it in a transaction of its own.
      conn_.exec("COMMIT; " + notify_);
      break;
    case Notify::inside:
      conn_.exec(notify_ + "; COMMIT");
      break;
    case Notify::none:
      conn_.exec("COMMIT");
      break;
  }
  return id;
}

std::optional<std::string> Floor::drain_one() {
  const auto now = now_ms();
  conn_.exec("BEGIN");
  const auto r = conn_.run("drain_one", sql::kDrainOne,
                           {perch_, std::to_string(now / 1000), std::to_string(now)});
  std::optional<std::string> body;
  if (PQntuples(r.get()) > 0) body = PQgetvalue(r.get(), 0, 0);
  conn_.exec("COMMIT");
  return body;
}

std::vector<Token> Floor::lease(int limit, std::chrono::milliseconds lease_for) {
  const auto now = now_ms();
  conn_.exec("BEGIN");
  const auto r = conn_.run("lease", sql::kLease,
                           {perch_, std::to_string(limit), std::to_string(now + lease_for.count())});
  std::vector<Token> tokens;
  const int rows = PQntuples(r.get());
  tokens.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    tokens.push_back({std::stoll(PQgetvalue(r.get(), i, 0)), std::stoll(PQgetvalue(r.get(), i, 5))});
  }
  conn_.exec("COMMIT");
  return tokens;
}

void Floor::ack(const std::vector<Token>& tokens) {
  conn_.exec("BEGIN");
  const auto r = conn_.run("ack", sql::kAck,
                           {perch_, array_of(tokens, false), array_of(tokens, true),
                            std::to_string(now_ms())});
  if (PQcmdTuples(r.get()) != std::to_string(tokens.size())) {
    throw std::runtime_error(fmt::format("ack: {} of {} acknowledged", PQcmdTuples(r.get()),
                                         tokens.size()));
  }
  conn_.exec("COMMIT");
}

Server::Server(const std::vector<std::string>& settings) {
  const char* parent = std::getenv("PERCH_BENCH_DIR");
  std::string pattern =
      (parent != nullptr ? std::string(parent) : std::string("/var/tmp")) + "/perch-pg-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  dir_ = pattern;
  // The server refuses to run as root: initdb and pg_ctl run as postgres then.
  if (::geteuid() == 0) {
    as_user_ = "runuser -u postgres -- ";
    if (run_command(fmt::format("chown postgres '{}'", dir_.string())) != 0) {
      throw std::runtime_error("chown postgres " + dir_.string());
    }
  }
  std::string bindir = "/usr/lib/postgresql/15/bin";
  if (const char* given = std::getenv("PERCH_PG_BINDIR")) bindir = given;
  pg_ctl_ = bindir + "/pg_ctl";
  const auto data = dir_ / "data";
  if (run_command(fmt::format("{}{}/initdb -D '{}' -U postgres --auth=trust -E UTF8 "
                              "--locale=C.UTF-8 >'{}/initdb.log' 2>&1",
                              as_user_, bindir, data.string(), dir_.string())) != 0) {
    throw std::runtime_error("initdb failed: see " + dir_.string() + "/initdb.log");
  }
  std::string options = fmt::format("-c listen_addresses='' -c unix_socket_directories='{}'",
                                    dir_.string());
  for (const auto& s : settings) options += " -c " + s;
  if (run_command(fmt::format("{}{} -D '{}' -l '{}/server.log' -w -o \"{}\" start >/dev/null",
                              as_user_, pg_ctl_, data.string(), dir_.string(), options)) != 0) {
    throw std::runtime_error("the server did not start: see " + dir_.string() + "/server.log");
  }
  uri_ = fmt::format("postgresql:///postgres?host={}&user=postgres", dir_.string());
}

Server::~Server() {
  run_command(fmt::format("{}{} -D '{}' -m fast -w stop >/dev/null 2>&1", as_user_, pg_ctl_,
                          (dir_ / "data").string()));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string with_database(std::string_view uri, std::string_view database) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const std::size_t path = uri.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return std::string(uri) + "/" + std::string(database);
  const std::size_t query = uri.find('?', path);
  std::string out(uri.substr(0, path));
  out += '/';
  out += database;
  if (query != std::string_view::npos) out += uri.substr(query);
  return out;
}

std::string fresh_database(const std::string& uri, const std::string& name) {
  Connection conn(uri);
  conn.exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
  conn.exec(fmt::format("CREATE DATABASE {}", name));
  return with_database(uri, name);
}

void drop_database(const std::string& uri, const std::string& name) {
  Connection conn(uri);
  conn.exec(fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name));
}

void make_tables(const std::string& uri) {
  Connection conn(uri);
  conn.exec("BEGIN");
  for (const auto statement : common::spool::server::schema::kCreate) {
    conn.exec(std::string(statement));
  }
  conn.exec(fmt::format(
      "INSERT INTO perch_schema (version) SELECT {} WHERE NOT EXISTS (SELECT 1 FROM perch_schema)",
      common::spool::server::schema::kVersion));
  conn.exec("COMMIT");
}

void empty_messages(const std::string& uri) {
  Connection conn(uri);
  conn.exec("TRUNCATE perch_pending, perch_delivered, perch_headers");
  conn.exec("VACUUM ANALYZE perch_pending");
}

void fill_pending(const std::string& uri, const std::string& perch, std::int64_t count) {
  Connection conn(uri);
  conn.exec(fmt::format(
      "INSERT INTO perch_pending (perch, id, from_id, body, created_at) SELECT '{}', "
      "nextval('perch_message_id'), 'w', 'message ' || g, {} FROM generate_series(1, {}) g",
      perch, now_ms() / 1000, count));
  conn.exec("VACUUM ANALYZE perch_pending");
}

void fill_delivered(const std::string& uri, const std::string& perch, std::int64_t count) {
  Connection conn(uri);
  conn.exec(fmt::format(
      "INSERT INTO perch_delivered (perch, id, from_id, body, created_at, delivered_at) SELECT "
      "'{}', nextval('perch_message_id'), 'w', 'message ' || g, {}, {} FROM generate_series(1, "
      "{}) g",
      perch, now_ms() / 1000, now_ms(), count));
  conn.exec("VACUUM ANALYZE perch_delivered");
}

}  // namespace bench::pg
