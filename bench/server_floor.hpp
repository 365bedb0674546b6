// SPDX-License-Identifier: Apache-2.0
// The server benchmark's floor: the library's server statements run straight through libpq, on
// one connection kept open, prepared once, in the same transactions as the library's, with
// nothing of the library in between (no argument checks, no text checks, no error values).
// Also what the benchmark needs around it: a throwaway server, databases, idle listeners.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bench::pg {

// A connection; every failure throws, since a floor that fails has nothing to measure.
class Connection {
 public:
  explicit Connection(const std::string& uri);
  PGconn* get() const { return conn_.get(); }
  int socket() const { return PQsocket(conn_.get()); }

  // A simple-protocol query (several statements allowed); the last result's rows.
  void exec(const std::string& sql);
  // The first column of the first row of `sql`, as text.
  std::string scalar(const std::string& sql);
  // A statement prepared under `name` on first use, run with text parameters. Returns the result.
  struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using Result = std::unique_ptr<PGresult, ResultDeleter>;
  Result run(std::string_view name, std::string_view sql, const std::vector<std::string>& params);

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> conn_;
  std::set<std::string, std::less<>> prepared_;
};

// A leased message's token, as the floor keeps it.
struct Token {
  std::int64_t id = 0;
  std::int64_t lease = 0;
};

// The operations of a Spool kept open, as bare statements on one connection.
class Floor {
 public:
  Floor(const std::string& uri, std::string perch);
  // What Spool::open does on a server after connecting: the schema's version, the perch.
  static void open_once(const std::string& uri, const std::string& perch);
  std::int64_t send(std::string_view from_id, std::string_view body);
  // Each NOTIFY variant of the same send, for the notification benchmark.
  // after_commit_unsynced: the NOTIFY after the commit, in a transaction of its own that does not
  // wait for its commit record's sync (synchronous_commit off for it alone).
  enum class Notify { after_commit, inside, none, after_commit_unsynced };
  std::int64_t send(std::string_view from_id, std::string_view body, Notify notify);
  std::optional<std::string> drain_one();
  std::vector<Token> lease(int limit, std::chrono::milliseconds lease_for);
  void ack(const std::vector<Token>& tokens);
  Connection& connection() { return conn_; }

 private:
  void begin();
  Connection conn_;
  std::string perch_;
  std::string notify_;  // the NOTIFY statement of this perch
};

// A PostgreSQL server of the benchmark's own, in a temporary directory, on a Unix socket in it,
// no TCP; stopped and removed when it goes.
class Server {
 public:
  // `settings`: extra "-c name=value" options for the server.
  explicit Server(const std::vector<std::string>& settings);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();
  // The maintenance database's URI.
  const std::string& uri() const { return uri_; }

 private:
  std::filesystem::path dir_;
  std::string uri_;
  std::string pg_ctl_;
  std::string as_user_;
};

// `uri` with its database replaced.
std::string with_database(std::string_view uri, std::string_view database);
// Makes the database `name` afresh (dropped first when it exists); its URI.
std::string fresh_database(const std::string& uri, const std::string& name);
void drop_database(const std::string& uri, const std::string& name);
// The library's tables, made the way the library makes them, for a floor run before any Spool.
void make_tables(const std::string& uri);
// Adds `perch` to the perches, as a first open of it does.
void add_perch(const std::string& uri, const std::string& perch);
// Empties the message tables (between rounds), keeping the perches.
void empty_messages(const std::string& uri);
// `count` pending messages for `perch`, written in one statement.
void fill_pending(const std::string& uri, const std::string& perch, std::int64_t count);
// `count` delivered messages for `perch`, written in one statement, then ANALYZE.
void fill_delivered(const std::string& uri, const std::string& perch, std::int64_t count);

}  // namespace bench::pg
