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

// Wall-clock milliseconds. Callers divide by 1000 where a statement takes seconds, so one instant
// appears as 1700000000123 in one parameter and 1700000000 in another; check which unit a column
// holds before reusing a value.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Does not take ownership of the result. A null result counts as a failure: libpq reports it as a
// fatal error with an empty message, and the text then comes from the connection.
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
    // A size above 1 means an element already follows the brace. Ids 7 and 9 give "{7,9}", and no
    // tokens give "{}".
    if (out.size() > 1) out += ',';
    out += std::to_string(leases ? t.lease : t.id);
  }
  return out + "}";
}

int run_command(const std::string& command) {
  // Flushed first so that the bench's buffered output is not overtaken by what the command prints.
  // The string goes through the shell, so callers may use redirections, and they treat only 0 as
  // success.
  std::fflush(stdout);
  return std::system(command.c_str());
}

}  // namespace

Connection::Connection(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
  // libpq hands back a connection object even when connecting fails, and the reason is read from
  // it. conn_ already owns it here, so the throw still closes it.
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    throw std::runtime_error(fmt::format("cannot connect: {}", PQerrorMessage(conn_.get())));
  }
  // The server's notices ("does not exist, skipping") are not the bench's output.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
}

void Connection::exec(const std::string& sql) {
  if (PQsendQuery(conn_.get(), sql.c_str()) != 1) {
    throw std::runtime_error(fmt::format("{}: {}", sql, PQerrorMessage(conn_.get())));
  }
  std::string failed;
  // Every result has to be read until null before the connection accepts another command. That is
  // why a failure is remembered and thrown after the loop, not inside it.
  while (PGresult* r = PQgetResult(conn_.get())) {
    const Result owned(r);
    const auto status = PQresultStatus(r);
    if (failed.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // Copied, because the result that holds the text is cleared at the end of this pass.
      failed = PQresultErrorMessage(r);
    }
  }
  if (!failed.empty()) throw std::runtime_error(fmt::format("{}: {}", sql, failed));
}

std::string Connection::scalar(const std::string& sql) {
  const Result r(PQexec(conn_.get(), sql.c_str()));
  check(conn_.get(), r.get(), sql);
  // Only a missing row is an error; an SQL NULL comes back from libpq as an empty string.
  if (PQntuples(r.get()) < 1) throw std::runtime_error(sql + ": no row");
  return PQgetvalue(r.get(), 0, 0);
}

Connection::Result Connection::run(std::string_view name, std::string_view sql,
                                   const std::vector<std::string>& params) {
  // The name alone is the key: a second call with the same name and different SQL would run the
  // text prepared first. The name is recorded only after the server accepted the statement, so a
  // failed prepare is tried again.
  if (!prepared_.contains(name)) {
    const Result made(
        PQprepare(conn_.get(), std::string(name).c_str(), std::string(sql).c_str(), 0, nullptr));
    check(conn_.get(), made.get(), sql);
    prepared_.emplace(name);
  }
  // These pointers borrow from params, which must outlive the call below. With no types or lengths
  // given, the server infers each type and reads every value as null-terminated text.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  Result r(PQexecPrepared(conn_.get(), std::string(name).c_str(), static_cast<int>(values.size()),
                          values.data(), nullptr, nullptr, 0));
  check(conn_.get(), r.get(), sql);
  return r;
}

namespace {

// The session the library asks for on every connection: its lock timeout (the default busy
// timeout), a connect timeout, keep-alives, a name.
std::string session_uri(const std::string& uri) {
  // A URI that already has a query, such as the one Server builds, is extended with "&". The
  // escapes decode to "-c lock_timeout=5000", which is five seconds.
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") +
         "options=-c%20lock_timeout%3D5000&connect_timeout=10&application_name=perch-bench-floor"
         "&keepalives=1&keepalives_idle=10&keepalives_interval=5&keepalives_count=3";
}

std::string text_of(std::int64_t value) { return std::to_string(value); }

}  // namespace

namespace {

// `text` as an SQL string literal quoted for `conn`, as the library quotes one.
std::string literal(PGconn* conn, std::string_view text) {
  // The returned text includes its own surrounding quotes, so format strings must not add any
  // around it. libpq allocates it, hence PQfreemem.
  char* quoted = PQescapeLiteral(conn, text.data(), text.size());
  if (quoted == nullptr) throw std::runtime_error("PQescapeLiteral");
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

}  // namespace

Floor::Floor(const std::string& uri, std::string perch)
    : conn_(session_uri(uri)), perch_(std::move(perch)) {
  // Built once, so a send does not pay for the quoting. It relies on conn_ and perch_ being
  // initialised already.
  notify_ = fmt::format("SELECT pg_notify('{}', {})", common::spool::server::schema::kChannel,
                        literal(conn_.get(), perch_));
}

void Floor::open_once(const std::string& uri, const std::string& perch) {
  Connection conn(session_uri(uri));
  // Sent whole, the perch quoted in place, as the library sends it.
  const std::string look = fmt::format(fmt::runtime(sql::kOpenCheck), literal(conn.get(), perch));
  const Connection::Result r(PQexec(conn.get(), look.c_str()));
  check(conn.get(), r.get(), look);
  // Booleans arrive in text form, so true is "t".
  if (PQntuples(r.get()) != 1 || std::string_view(PQgetvalue(r.get(), 0, 1)) != "t") {
    throw std::runtime_error("open: no perch " + perch);
  }
}

void Floor::begin() {
  // The transaction's id comes back with BEGIN, as the library asks for it.
  conn_.exec("BEGIN; SELECT pg_current_xact_id()");
}

std::int64_t Floor::send(std::string_view from_id, std::string_view body) {
  return send(from_id, body, Notify::after_commit);
}

// Inserts the message and reads its id inside an open transaction, then lets the variant decide
// how COMMIT and the NOTIFY are combined. If a step throws before COMMIT, the transaction stays
// open until the connection closes.
std::int64_t Floor::send(std::string_view from_id, std::string_view body, Notify notify) {
  begin();
  const auto r = conn_.run(sql::kSend.name, sql::kSend.sql,
                           {perch_, std::string(from_id), std::string(body),
                            text_of(now_ms() / 1000), "0", "0", "0", "{}", "{}"});
  const std::int64_t id = std::stoll(PQgetvalue(r.get(), 0, 0));
  switch (notify) {
    case Notify::after_commit:
      // Sent with the COMMIT in one query, and run after it in a transaction of its own.
      conn_.exec("COMMIT; " + notify_);
      break;
    case Notify::inside:
      // A notification raised inside a transaction reaches listeners only once that transaction
      // commits.
      conn_.exec(notify_ + "; COMMIT");
      break;
    case Notify::none:
      conn_.exec("COMMIT");
      break;
    case Notify::after_commit_unsynced:
      // SET LOCAL lasts until the second COMMIT, so the message's own commit and later sends keep
      // the session's setting.
      conn_.exec("COMMIT; BEGIN; SET LOCAL synchronous_commit TO off; " + notify_ + "; COMMIT");
      break;
  }
  return id;
}

std::optional<std::string> Floor::drain_one() {
  // One reading of the clock serves both statements, so purging and claiming judge expiry at the
  // same instant.
  const auto now = now_ms();
  begin();
  (void)conn_.run(sql::kPurgeAndSettle.name, sql::kPurgeAndSettle.sql,
                  {perch_, text_of(now / 1000), text_of(now)});
  const auto r = conn_.run(sql::kClaim.name, sql::kClaim.sql, {perch_, "1", text_of(now)});
  std::optional<std::string> body;
  // The sender and the body read into one text, as a drain hands them out.
  if (PQntuples(r.get()) > 0) {
    // Sender "w" with body "message 1" becomes "w", a newline, then "message 1". With no row the
    // result stays empty, yet the transaction still commits what the purge did.
    body = std::string(PQgetvalue(r.get(), 0, 1)) + '\n' + PQgetvalue(r.get(), 0, 2);
  }
  conn_.exec("COMMIT");
  return body;
}

std::vector<Token> Floor::lease(int limit, std::chrono::milliseconds lease_for) {
  // The lease's end is computed from this reading in milliseconds: 1000000 with a lease of 30
  // seconds gives 1030000. The second parameter carries the same instant in seconds.
  const auto now = now_ms();
  begin();
  (void)conn_.run(sql::kPurgeAndSettle.name, sql::kPurgeAndSettle.sql,
                  {perch_, text_of(now / 1000), text_of(now)});
  const auto r = conn_.run(
      sql::kLease.name, sql::kLease.sql,
      {perch_, text_of(now / 1000), text_of(limit), text_of(now + lease_for.count()), "10"});
  std::vector<Token> tokens;
  const int rows = PQntuples(r.get());
  tokens.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    // Skipped rows make the token list shorter than the row count, which is only an upper bound
    // for the reserve.
    if (std::string_view(PQgetvalue(r.get(), i, 1)) != "0") continue;  // a header's row
    tokens.push_back(
        {std::stoll(PQgetvalue(r.get(), i, 0)), std::stoll(PQgetvalue(r.get(), i, 6))});
  }
  conn_.exec("COMMIT");
  return tokens;
}

// All or nothing: each mismatch throws before COMMIT, so a partial acknowledgement is never
// committed. With three tokens and two rows found, it stops before marking anything.
void Floor::ack(const std::vector<Token>& tokens) {
  const std::string ids = array_of(tokens, false);
  begin();
  // Each token's row locked and its lease checked, as the library's ack does.
  const auto held = conn_.run(sql::kLeaseOf.name, sql::kLeaseOf.sql, {perch_, ids});
  const int rows = PQntuples(held.get());
  if (rows != static_cast<int>(tokens.size())) throw std::runtime_error("ack: tokens not held");
  for (int i = 0; i < rows; ++i) {
    if (PQgetisnull(held.get(), i, 2) != 0) throw std::runtime_error("ack: a message is gone");
  }
  const auto r = conn_.run(sql::kMarkDelivered.name, sql::kMarkDelivered.sql,
                           {perch_, ids, text_of(now_ms())});
  // The statement returns rows for what it marked, so their number is compared with the tokens
  // asked for.
  if (PQntuples(r.get()) != static_cast<int>(tokens.size())) {
    throw std::runtime_error(
        fmt::format("ack: {} of {} acknowledged", PQntuples(r.get()), tokens.size()));
  }
  conn_.exec("COMMIT");
}

// Creates the directory, initialises a cluster in it, starts the server and only then sets the
// URI. If a step throws, the destructor does not run, so the directory and the logs named in the
// errors remain.
Server::Server(const std::vector<std::string>& settings) {
  const char* parent = std::getenv("PERCH_BENCH_DIR");
  std::string pattern =
      (parent != nullptr ? std::string(parent) : std::string("/var/tmp")) + "/perch-pg-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the real
  // path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  dir_ = pattern;
  // The server refuses to run as root: initdb and pg_ctl run as postgres then.
  if (::geteuid() == 0) {
    // The trailing space lets this be pasted before a command; it stays empty for other users. The
    // directory was made private to root, so it must change owner before postgres can write there.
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
  std::string options =
      fmt::format("-c listen_addresses='' -c unix_socket_directories='{}'", dir_.string());
  // Appended after the defaults and placed inside the double quotes of the start command, so a
  // setting must not contain a double quote itself. "work_mem=64MB" becomes " -c work_mem=64MB".
  for (const auto& s : settings) options += " -c " + s;
  // With -w the command returns once the server is ready, so the URI is usable as soon as the
  // constructor finishes.
  if (run_command(fmt::format("{}{} -D '{}' -l '{}/server.log' -w -o \"{}\" start >/dev/null",
                              as_user_, pg_ctl_, data.string(), dir_.string(), options)) != 0) {
    throw std::runtime_error("the server did not start: see " + dir_.string() + "/server.log");
  }
  // A host that is a directory path makes libpq use the Unix socket inside it.
  uri_ = fmt::format("postgresql:///postgres?host={}&user=postgres", dir_.string());
}

Server::~Server() {
  // The stop must finish before the files are removed. Fast mode disconnects open sessions instead
  // of waiting for them, and errors are ignored because a destructor must not throw.
  run_command(fmt::format("{}{} -D '{}' -m fast -w stop >/dev/null 2>&1", as_user_, pg_ctl_,
                          (dir_ / "data").string()));
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string with_database(std::string_view uri, std::string_view database) {
  const std::size_t scheme = uri.find("://");
  // A keyword/value connection string has no scheme and is returned unchanged.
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
  // Dropping and creating are separate calls because neither may run inside a transaction, which a
  // multi-statement string would form. The URI must name another database, and the unquoted name
  // should be a plain lower-case identifier.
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
  // One transaction, so a failing statement leaves no partial schema. The version row is added
  // only when the table has none.
  conn.exec("BEGIN");
  for (const auto statement : common::spool::server::schema::kCreate) {
    conn.exec(std::string(statement));
  }
  conn.exec(fmt::format(
      "INSERT INTO perch_schema (version) SELECT {} WHERE NOT EXISTS (SELECT 1 FROM perch_schema)",
      common::spool::server::schema::kVersion));
  conn.exec("COMMIT");
}

void add_perch(const std::string& uri, const std::string& perch) {
  Connection conn(uri);
  (void)conn.run("add_perch",
                 "INSERT INTO perch_perches (perch, created_at) VALUES ($1, $2) ON CONFLICT DO "
                 "NOTHING",
                 {perch, text_of(now_ms() / 1000)});
}

void empty_messages(const std::string& uri) {
  Connection conn(uri);
  conn.exec("TRUNCATE perch_pending, perch_delivered, perch_headers");
  // VACUUM cannot run in a transaction block, so it gets its own call; it also refreshes the
  // planner's statistics after the truncation.
  conn.exec("VACUUM ANALYZE perch_pending");
}

void fill_pending(const std::string& uri, const std::string& perch, std::int64_t count) {
  Connection conn(uri);
  // A count of 3 writes "message 1" to "message 3" with ids from the sequence and one shared
  // creation time; 0 writes nothing.
  conn.exec(fmt::format(
      "INSERT INTO perch_pending (perch, id, from_id, body, created_at) SELECT '{}', "
      "nextval('perch_message_id'), 'w', 'message ' || g, {} FROM generate_series(1, {}) g",
      perch, now_ms() / 1000, count));
  conn.exec("VACUUM ANALYZE perch_pending");
}

void fill_delivered(const std::string& uri, const std::string& perch, std::int64_t count) {
  Connection conn(uri);
  // The creation time is in seconds and the delivery time in milliseconds. Ids come from the same
  // sequence as the pending ones, so the two fills do not hand out the same id.
  conn.exec(fmt::format(
      "INSERT INTO perch_delivered (perch, id, from_id, body, created_at, delivered_at) SELECT "
      "'{}', nextval('perch_message_id'), 'w', 'message ' || g, {}, {} FROM generate_series(1, "
      "{}) g",
      perch, now_ms() / 1000, now_ms(), count));
  conn.exec("VACUUM ANALYZE perch_delivered");
}

}  // namespace bench::pg
