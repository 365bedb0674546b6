// SPDX-License-Identifier: Apache-2.0
// The client library layer of the server spool, on the test server: statements and their
// parameters, prepared once per connection, errors as values that never hold a password,
// connection failures by what failed, and write transactions, down to a connection lost under
// the COMMIT.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <perch/common/spool_error.hpp>
#include <perch/common/spool_root.hpp>
#include "common/server/pq.hpp"
#include "support/test_server.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

namespace spool = common::spool;
namespace pq = common::spool::server;
using Done = std::expected<void, spool::SpoolError>;

std::string fresh_uri() {
  auto uri = perch_test::fresh_database();
  EXPECT_TRUE(uri.has_value()) << uri.error();
  return uri.value_or("");
}

pq::Connection open(const std::string& uri) {
  auto connection = pq::Connection::open(uri);
  EXPECT_TRUE(connection.has_value()) << connection.error().describe();
  return std::move(connection.value());
}

// `uri` with more query parameters; the later of two settings of one keyword wins.
std::string with_params(const std::string& uri, std::string_view params) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + std::string(params);
}

// The result of `sql`, which must succeed.
pq::Result must(pq::Connection& connection, std::string_view sql) {
  auto result = connection.execute(sql);
  EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().describe();
  return std::move(result.value());
}

std::int64_t count(pq::Connection& connection, std::string_view sql) {
  return must(connection, sql).integer(0, 0).value_or(-1);
}

Done done(const std::expected<pq::Result, spool::SpoolError>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// --- statements -------------------------------------------------------------------------------

TEST(PqStatements, ParametersGoAndComeBackAsTheyWere) {
  const std::string uri = fresh_uri();
  auto connection = open(uri);

  const pq::Statement scalars{"scalars", "SELECT $1::bigint + $2::bigint, $3::text IS NULL, $3"};
  auto result = connection.run(scalars, pq::Params().integer(INT64_MAX - 1).integer(1).null());
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  ASSERT_EQ(result->rows(), 1);
  EXPECT_EQ(result->integer(0, 0).value_or(-1), INT64_MAX);
  EXPECT_EQ(result->text(0, 1), "t");
  EXPECT_TRUE(result->is_null(0, 2));
  const auto null_read = result->integer(0, 2);
  ASSERT_FALSE(null_read.has_value());
  ASSERT_TRUE(null_read.error().is<spool::ColumnTypeMismatch>()) << null_read.error().describe();
  EXPECT_EQ(null_read.error().get_if<spool::ColumnTypeMismatch>()->storage_class, "NULL");

  // Every code point from U+0001 to U+00FF, in UTF-8, and a few past them.
  std::string every;
  for (unsigned c = 1; c <= 0xFF; ++c) {
    if (c < 0x80) {
      every += static_cast<char>(c);
    } else {
      every += static_cast<char>(0xC0 | (c >> 6));
      every += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  every += "\xE2\x82\xAC\xF0\x9F\x98\x80";  // U+20AC, U+1F600
  const pq::Statement echo{"echo", "SELECT $1::text, length($1::text), octet_length($1::text)"};
  auto echoed = connection.run(echo, pq::Params().text(every));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().describe();
  EXPECT_EQ(echoed->text(0, 0), every);
  EXPECT_EQ(echoed->integer(0, 1).value_or(-1), 257);
  EXPECT_EQ(echoed->integer(0, 2).value_or(-1), static_cast<std::int64_t>(every.size()));
  EXPECT_FALSE(echoed->integer(0, 0).has_value());  // text is not an integer

  const std::vector<std::int64_t> numbers = {-1, 0, INT64_MIN, INT64_MAX};
  const pq::Statement sum{
      "numbers", "SELECT n FROM unnest($1::bigint[]) WITH ORDINALITY AS a(n, i) ORDER BY i"};
  auto listed = connection.run(sum, pq::Params().integers(numbers));
  ASSERT_TRUE(listed.has_value()) << listed.error().describe();
  ASSERT_EQ(listed->rows(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(listed->integer(i, 0).value_or(0), numbers[i]) << i;
  auto none = connection.run(sum, pq::Params().integers({}));
  ASSERT_TRUE(none.has_value()) << none.error().describe();
  EXPECT_EQ(none->rows(), 0);

  const std::vector<std::string> texts = {
      "", "a,b", "{x}", "NULL", "null", "quote\"d", "back\\slash", " spaced ", "é€", "\t\n", every};
  const pq::Statement unnest{
      "texts", "SELECT t FROM unnest($1::text[]) WITH ORDINALITY AS a(t, i) ORDER BY i"};
  auto unnested = connection.run(unnest, pq::Params().texts(texts));
  ASSERT_TRUE(unnested.has_value()) << unnested.error().describe();
  ASSERT_EQ(unnested->rows(), static_cast<int>(texts.size()));
  for (int i = 0; i < unnested->rows(); ++i) {
    EXPECT_FALSE(unnested->is_null(i, 0)) << i;
    EXPECT_EQ(unnested->text(i, 0), texts[static_cast<std::size_t>(i)]) << i;
  }
}

TEST(PqStatements, ChangedCountsTheRowsAndExecuteGivesTheLastResult) {
  auto connection = open(fresh_uri());
  auto last = connection.execute("CREATE TABLE t (v bigint); INSERT INTO t VALUES (1), (2), (3)");
  ASSERT_TRUE(last.has_value()) << last.error().describe();
  EXPECT_EQ(last->changed(), 3);
  const pq::Statement bump{"bump", "UPDATE t SET v = v + 1 WHERE v >= $1"};
  auto bumped = connection.run(bump, pq::Params().integer(2));
  ASSERT_TRUE(bumped.has_value()) << bumped.error().describe();
  EXPECT_EQ(bumped->changed(), 2);
  EXPECT_EQ(must(connection, "SELECT 1").changed(), 1);
}

TEST(PqStatements, EachIsPreparedOncePerConnectionAndAgainAfterReconnect) {
  const std::string uri = fresh_uri();
  auto connection = open(uri);
  const pq::Statement twice{"perch_twice", "SELECT $1::bigint * 2"};
  const std::string prepared =
      "SELECT count(*) FROM pg_prepared_statements WHERE name = 'perch_twice'";
  EXPECT_EQ(count(connection, prepared), 0);
  for (int i = 0; i < 3; ++i) {
    auto result = connection.run(twice, pq::Params().integer(i));
    ASSERT_TRUE(result.has_value()) << result.error().describe();
    EXPECT_EQ(result->integer(0, 0).value_or(-1), 2 * i);
  }
  EXPECT_EQ(count(connection, prepared), 1);
  // Another connection prepares its own.
  auto other = open(uri);
  EXPECT_EQ(count(other, prepared), 0);
  ASSERT_TRUE(other.run(twice, pq::Params().integer(1)).has_value());
  EXPECT_EQ(count(other, prepared), 1);

  const int before = connection.backend_pid();
  auto again = connection.reconnect();
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_NE(connection.backend_pid(), before);
  EXPECT_EQ(count(connection, prepared), 0);
  auto result = connection.run(twice, pq::Params().integer(21));
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  EXPECT_EQ(result->integer(0, 0).value_or(-1), 42);
  EXPECT_EQ(count(connection, prepared), 1);

  // Prepared inside a transaction that rolled back, it stays prepared (the server's statements
  // are not part of transactions).
  const pq::Statement thrice{"perch_thrice", "SELECT $1::bigint * 3"};
  auto rolled_back = pq::write_transaction(connection, [&]() -> Done {
    if (auto r = connection.run(thrice, pq::Params().integer(1)); !r)
      return std::unexpected(r.error());
    return std::unexpected(spool::NoRow{});
  });
  ASSERT_FALSE(rolled_back.has_value());
  ASSERT_TRUE(rolled_back.error().is<spool::NoRow>()) << rolled_back.error().describe();
  auto tripled = connection.run(thrice, pq::Params().integer(2));
  ASSERT_TRUE(tripled.has_value()) << tripled.error().describe();
  EXPECT_EQ(tripled->integer(0, 0).value_or(-1), 6);

  // One name, two texts: refused rather than run as the other.
  auto clash = connection.run(pq::Statement{"perch_twice", "SELECT $1::bigint * 4"},
                              pq::Params().integer(1));
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().is<spool::InvalidArgument>()) << clash.error().describe();

  // A statement the server refused is not taken as prepared: it is tried again, and fails again.
  const pq::Statement bad{"perch_bad", "SELEC 1"};
  for (int i = 0; i < 2; ++i) {
    auto refused = connection.run(bad);
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().get_if<spool::DatabaseFailure>(), nullptr)
        << refused.error().describe();
    EXPECT_EQ(refused.error().get_if<spool::DatabaseFailure>()->sqlstate, "42601");
  }
}

TEST(PqErrors, NameTheSqlstateTheStatementAndTheByteItPointsAt) {
  auto connection = open(fresh_uri());
  must(connection, "CREATE TABLE u (v bigint PRIMARY KEY)");
  must(connection, "INSERT INTO u VALUES (1)");
  struct Case {
    std::string sql;
    std::string sqlstate;
    std::string message_part;
    std::string at;  // what the offset points at; empty when the server points at nothing
    bool at_end = false;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 / $1::bigint", "22012", "division by zero", ""},
      {"SELECT 'é€😀' AS a, nosuch", "42703", "column \"nosuch\" does not exist", "nosuch"},
      {"SELECT 'é€😀' AS a FROM nowhere", "42P01", "relation \"nowhere\" does not exist", "nowhere"},
      {"SELECT 1 FROM u WHERE v = 'x€'", "22P02", "invalid input syntax", "'x€'"},
      {"INSERT INTO u VALUES ($1::bigint + 1)", "23505", "; detail: Key (v)=(1) already exists.",
       ""},
      {"SELECT 1 +", "42601", "syntax error at end of input", "", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string name = "perch_case_" + std::to_string(index++);
    const pq::Statement statement{name, c.sql};
    std::vector<std::expected<pq::Result, spool::SpoolError>> results;
    if (c.sql.find("$1") != std::string::npos) {
      results.push_back(connection.run(statement, pq::Params().integer(0)));
    } else {
      results.push_back(connection.run(statement));
      results.push_back(connection.execute(c.sql));
    }
    for (const auto& result : results) {
      ASSERT_FALSE(result.has_value());
      const auto* failure = result.error().get_if<spool::DatabaseFailure>();
      ASSERT_NE(failure, nullptr) << result.error().describe();
      EXPECT_EQ(failure->sqlstate, c.sqlstate);
      EXPECT_EQ(failure->primary_code, 0);
      EXPECT_EQ(failure->extended_code, 0);
      EXPECT_EQ(failure->sql, c.sql);
      EXPECT_NE(failure->message.find(c.message_part), std::string::npos) << failure->message;
      if (c.at_end) {
        ASSERT_TRUE(failure->offset.has_value());
        EXPECT_EQ(*failure->offset, static_cast<int>(c.sql.size()));
      } else if (c.at.empty()) {
        EXPECT_FALSE(failure->offset.has_value()) << *failure->offset;
      } else {
        ASSERT_TRUE(failure->offset.has_value());
        EXPECT_EQ(c.sql.substr(static_cast<std::size_t>(*failure->offset), c.at.size()), c.at);
      }
    }
  }
  // The connection is fine after all of them.
  EXPECT_EQ(count(connection, "SELECT count(*) FROM u"), 1);
}

TEST(PqErrors, ReadOnlyRefusalsBecomeReadOnlySpoolForTheOperation) {
  const std::string uri = fresh_uri();
  {
    auto admin = open(uri);
    must(admin, "CREATE TABLE t (v bigint)");
    must(admin,
         "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET default_transaction_read_only = on', "
         "current_database()); END $$");
  }
  auto connection = open(uri);
  auto written = pq::write_transaction(
      connection, [&]() -> Done { return done(connection.execute("INSERT INTO t VALUES (1)")); });
  ASSERT_FALSE(written.has_value());
  const auto* failure = written.error().get_if<spool::DatabaseFailure>();
  ASSERT_NE(failure, nullptr) << written.error().describe();
  EXPECT_EQ(failure->sqlstate, "25006");
  const auto named = pq::for_operation(written.error(), "send");
  const auto* read_only = named.get_if<spool::ReadOnlySpool>();
  ASSERT_NE(read_only, nullptr) << named.describe();
  EXPECT_EQ(read_only->operation, "send");
  EXPECT_EQ(read_only->reason, "the server takes no writes (a standby, or read-only transactions)");
  // Anything else passes through as it was.
  spool::DatabaseFailure unique;
  unique.sqlstate = "23505";
  const spool::SpoolError other = unique;
  EXPECT_TRUE(pq::for_operation(other, "send").is<spool::DatabaseFailure>());
  EXPECT_TRUE(pq::for_operation(spool::NoRow{}, "send").is<spool::NoRow>());
}

// --- opening ----------------------------------------------------------------------------------

// The settings the connection was made with, as the client library holds them.
std::string setting(const pq::Connection& connection, std::string_view keyword) {
  std::string value = "(none)";
  PQconninfoOption* options = PQconninfo(connection.native_handle());
  for (const PQconninfoOption* option = options; option && option->keyword; ++option) {
    if (option->keyword == keyword && option->val != nullptr) value = option->val;
  }
  PQconninfoFree(options);
  return value;
}

TEST(PqOpen, AddsTheDefaultsTheUriLeavesOutAndKeepsWhatItGives) {
  const std::string uri = fresh_uri();
  auto plain = open(uri);
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"connect_timeout", "10"},     {"application_name", "perch-core"}, {"keepalives", "1"},
      {"keepalives_idle", "10"},     {"keepalives_interval", "5"},       {"keepalives_count", "3"},
      {"tcp_user_timeout", "30000"}, {"client_encoding", "UTF8"},
  };
  for (const auto& [keyword, value] : defaults)
    EXPECT_EQ(setting(plain, keyword), value) << keyword;
  EXPECT_EQ(must(plain, "SHOW application_name").text(0, 0), "perch-core");
  EXPECT_EQ(must(plain, "SHOW client_encoding").text(0, 0), "UTF8");

  auto given = open(with_params(uri, "application_name=mine&connect_timeout=3&keepalives_idle=7"));
  EXPECT_EQ(setting(given, "application_name"), "mine");
  EXPECT_EQ(setting(given, "connect_timeout"), "3");
  EXPECT_EQ(setting(given, "keepalives_idle"), "7");
  EXPECT_EQ(setting(given, "keepalives_count"), "3");
  EXPECT_EQ(must(given, "SHOW application_name").text(0, 0), "mine");

  // Only a URI: a key=value string could not be shown without its password.
  const auto refused = pq::Connection::open("host=/tmp password=Perch-Secret-7");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<spool::ConnectionFailure>()) << refused.error().describe();
  EXPECT_EQ(refused.error().describe().find("Perch-Secret-7"), std::string::npos);
}

// --- connection failures ----------------------------------------------------------------------

void expect_failure(const std::expected<pq::Connection, spool::SpoolError>& opened,
                    std::string_view reason, std::string_view message_part,
                    std::string_view secret) {
  ASSERT_FALSE(opened.has_value());
  const auto* failure = opened.error().get_if<spool::ConnectionFailure>();
  ASSERT_NE(failure, nullptr) << opened.error().describe();
  EXPECT_EQ(failure->reason, reason) << failure->message;
  EXPECT_NE(failure->message.find(message_part), std::string::npos) << failure->message;
  if (!secret.empty()) {
    EXPECT_EQ(opened.error().describe().find(secret), std::string::npos)
        << opened.error().describe();
  }
}

TEST(PqConnectionFailures, NameWhatFailedAndNeverThePassword) {
  const std::string uri = fresh_uri();
  const std::string secret = "Perch-Secret-7";
  struct Case {
    std::string uri;
    std::string reason;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {with_params(perch_test::with_database(uri, "perch_no_such_database"), "password=" + secret),
       "database does not exist", "database \"perch_no_such_database\" does not exist"},
      {with_params(uri, "user=perch_no_such_role&password=" + secret), "role does not exist",
       "role \"perch_no_such_role\" does not exist"},
      {"postgresql://u:" + secret + "@/perch?host=/nonexistent-perch-dir", "server unreachable",
       "No such file or directory"},
      {"postgresql://u:" + secret + "@127.0.0.1:1/perch", "server unreachable",
       "Connection refused"},
      {"postgresql://u:" + secret + "@perch-no-such-host.invalid/perch", "server unreachable",
       "could not translate host name"},
      {"postgresql://u:" + secret + "%zz@/perch", "connection failed", "invalid percent-encoded"},
      {"postgresql:///perch?password=" + secret + "%zz", "connection failed",
       "invalid percent-encoded"},
      {"postgresql:///perch?no_such_setting=1&password=" + secret, "connection failed",
       "invalid URI query parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto opened = pq::Connection::open(c.uri);
    expect_failure(opened, c.reason, c.message_part, secret);
    if (opened) continue;
    const auto* failure = opened.error().get_if<spool::ConnectionFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->server, spool::redact_server_uri(c.uri));
    EXPECT_NE(failure->server.find("***"), std::string::npos) << failure->server;
  }
}

#if !defined(_WIN32)
// A server that takes the connection and never answers: the connect timeout ends the wait.
TEST(PqConnectionFailures, ASilentServerIsUnreachableOnceTheTimeoutIsOver) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string uri = "postgresql://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                          "/perch?connect_timeout=2";
  expect_failure(pq::Connection::open(uri), "server unreachable", "timeout expired", "");
  ::close(listener);
}
#endif

// The password cases need a server that asks perch_password for its password: the suite's test
// server has that rule before its trust lines.
TEST(PqConnectionFailures, AWrongOrMissingPasswordIsAnAuthenticationFailure) {
  const std::string uri = fresh_uri();
  auto admin = open(uri);
  const std::string password = "perch-pw-\xD0\xA1@:/?&%";  // a Cyrillic letter and URI marks
  must(admin, "DO $$ BEGIN CREATE ROLE perch_password LOGIN PASSWORD " +
                  admin.literal(password).value() +
                  "; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
  if (count(admin,
            "SELECT count(*) FROM pg_hba_file_rules WHERE 'perch_password' = ANY(user_name) AND "
            "auth_method LIKE 'scram%'") == 0) {
    GTEST_SKIP() << "the test server has no password rule for perch_password";
  }
  const std::string as_role = with_params(uri, "user=perch_password&passfile=/nonexistent");
  std::string encoded;
  for (const unsigned char c : password) {
    constexpr const char* kHex = "0123456789ABCDEF";
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 15];
  }
  auto right = pq::Connection::open(with_params(as_role, "password=" + encoded));
  ASSERT_TRUE(right.has_value()) << right.error().describe();
  expect_failure(pq::Connection::open(with_params(as_role, "password=Wrong-Secret-9")),
                 "authentication failed", "password authentication failed", "Wrong-Secret-9");
  expect_failure(pq::Connection::open(as_role), "authentication failed", "no password supplied",
                 "");
}

// --- write transactions -----------------------------------------------------------------------

const pq::Statement kInsert{"perch_insert", "INSERT INTO t VALUES ($1)"};

TEST(PqTransactions, CommitTheBodyAndRunAfterCommitOnItsOwn) {
  const std::string uri = fresh_uri();
  auto connection = open(uri);
  auto listener = open(uri);
  must(connection, "CREATE TABLE t (v bigint); CREATE TABLE log (v text)");
  must(listener, "LISTEN perch_spool");
  const std::string payload = "it's \"a\" perch";
  const std::string notify = "SELECT pg_notify('perch_spool', " +
                             connection.literal(payload).value() +
                             "); INSERT INTO log VALUES (current_setting('transaction_isolation'))";
  auto written = pq::write_transaction(
      connection, [&] { return done(connection.run(kInsert, pq::Params().integer(1))); }, notify);
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  EXPECT_EQ(count(listener, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(count(listener, "SELECT count(*) FROM log"), 1);
  // The notification reaches the listener; it is read along with the answers to its queries.
  std::string heard;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (heard.empty() && std::chrono::steady_clock::now() < deadline) {
    must(listener, "SELECT 1");
    while (PGnotify* note = PQnotifies(listener.native_handle())) {
      heard = note->extra;
      PQfreemem(note);
    }
  }
  EXPECT_EQ(heard, payload);

  // A failing after_commit fails nothing, and the connection goes on.
  written = pq::write_transaction(
      connection, [&] { return done(connection.run(kInsert, pq::Params().integer(2))); },
      "SELECT 1 / 0");
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  EXPECT_EQ(count(connection, "SELECT count(*) FROM t"), 2);
}

TEST(PqTransactions, AFailedBodyRollsBackAndItsErrorIsReturned) {
  auto connection = open(fresh_uri());
  must(connection, "CREATE TABLE t (v bigint PRIMARY KEY); CREATE TABLE log (v bigint)");
  auto written = pq::write_transaction(
      connection,
      [&]() -> Done {
        if (auto r = connection.run(kInsert, pq::Params().integer(1)); !r)
          return std::unexpected(r.error());
        return std::unexpected(spool::InvalidArgument{"lease_for", "is not positive"});
      },
      "INSERT INTO log VALUES (1)");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is<spool::InvalidArgument>()) << written.error().describe();
  EXPECT_EQ(count(connection, "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(count(connection, "SELECT count(*) FROM log"), 0);

  // A body that ignores its statement's failure: the COMMIT rolls back, and says so.
  written = pq::write_transaction(connection, [&]() -> Done {
    (void)connection.execute("SELECT 1 / 0");
    return {};
  });
  ASSERT_FALSE(written.has_value());
  const auto* failure = written.error().get_if<spool::DatabaseFailure>();
  ASSERT_NE(failure, nullptr) << written.error().describe();
  EXPECT_EQ(failure->sqlstate, "25P02");

  // A COMMIT the server refuses (a deferred constraint): rolled back, with the server's reason.
  must(connection, "CREATE TABLE d (v bigint UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  written = pq::write_transaction(
      connection, [&] { return done(connection.execute("INSERT INTO d VALUES (1), (1)")); });
  ASSERT_FALSE(written.has_value());
  failure = written.error().get_if<spool::DatabaseFailure>();
  ASSERT_NE(failure, nullptr) << written.error().describe();
  EXPECT_EQ(failure->sqlstate, "23505");
  EXPECT_EQ(failure->sql, "COMMIT");
  EXPECT_FALSE(connection.lost());
  EXPECT_EQ(count(connection, "SELECT count(*) FROM d"), 0);

  // The next transaction is its own.
  written = pq::write_transaction(
      connection, [&] { return done(connection.run(kInsert, pq::Params().integer(5))); });
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  EXPECT_EQ(count(connection, "SELECT count(*) FROM t"), 1);
}

// Ends the server process of `pid`, waiting until it is gone.
void terminate(pq::Connection& admin, int pid) {
  EXPECT_EQ(
      must(admin, "SELECT pg_terminate_backend(" + std::to_string(pid) + ", 30000)").text(0, 0),
      "t");
}

TEST(PqTransactions, ALostConnectionBeforeCommitRollsBackAndTheNextOneConnectsAgain) {
  const std::string uri = fresh_uri();
  auto connection = open(uri);
  auto admin = open(uri);
  must(connection, "CREATE TABLE t (v bigint)");
  EXPECT_GE(connection.socket(), 0);
  auto written = pq::write_transaction(connection, [&]() -> Done {
    if (auto r = connection.run(kInsert, pq::Params().integer(1)); !r)
      return std::unexpected(r.error());
    terminate(admin, connection.backend_pid());
    auto cut = connection.run(kInsert, pq::Params().integer(2));
    // The rest of the transaction is refused, never run on a new connection on its own.
    auto rest = connection.run(kInsert, pq::Params().integer(3));
    EXPECT_FALSE(rest.has_value());
    EXPECT_TRUE(connection.lost());
    return done(cut);
  });
  ASSERT_FALSE(written.has_value());
  const auto* failure = written.error().get_if<spool::ConnectionFailure>();
  ASSERT_NE(failure, nullptr) << written.error().describe();
  EXPECT_EQ(failure->reason, "connection lost");
  EXPECT_EQ(failure->server, uri);
  EXPECT_TRUE(connection.lost());
  EXPECT_EQ(connection.socket(), -1);
  EXPECT_EQ(count(admin, "SELECT count(*) FROM t"), 0);

  // Outside a transaction, a statement on the lost connection connects again first, and so does
  // a transaction.
  auto again = connection.run(kInsert, pq::Params().integer(3));
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  EXPECT_FALSE(connection.lost());
  EXPECT_EQ(count(admin, "SELECT count(*) FROM t"), 1);
  written = pq::write_transaction(
      connection, [&] { return done(connection.run(kInsert, pq::Params().integer(4))); });
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  EXPECT_FALSE(connection.lost());
  EXPECT_EQ(count(admin, "SELECT count(*) FROM t"), 2);
}

// A session the server ended while the connection sat idle (an operator's pg_terminate_backend,
// a restart) shows only in what the server said before it closed: the client library does not
// know it yet. The next statement or transaction finds it out before sending anything and runs
// on a new connection, with no error to the caller.
TEST(PqTransactions, ASessionEndedWhileIdleIsConnectedAgainBeforeTheNextStatement) {
  const std::string uri = fresh_uri();
  auto connection = open(uri);
  auto admin = open(uri);
  must(connection, "CREATE TABLE t (v bigint)");
  const pq::Statement kCount{"perch_count_t", "SELECT count(*) FROM t"};
  using Step = std::function<std::expected<void, spool::SpoolError>()>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"a prepared statement", [&] { return done(connection.run(kCount)); }},
      {"a statement by the simple protocol",
       [&] { return done(connection.execute("SELECT count(*) FROM t")); }},
      {"a write transaction", [&] {
         return pq::write_transaction(
             connection, [&] { return done(connection.run(kInsert, pq::Params().integer(1))); });
       }}};
  for (const auto& [what, step] : steps) {
    ASSERT_TRUE(step().has_value()) << what << ", before";
    const int before = connection.backend_pid();
    terminate(admin, before);
    EXPECT_FALSE(connection.lost()) << what << ": not known yet";
    const auto result = step();
    EXPECT_TRUE(result.has_value()) << what << ": " << result.error().describe();
    EXPECT_NE(connection.backend_pid(), before) << what;
    EXPECT_EQ(count(admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = " +
                               std::to_string(connection.backend_pid())),
              1)
        << what << ": on a session the server has";
  }
  EXPECT_EQ(count(admin, "SELECT count(*) FROM t"), 2) << "each write once";
}

// A table whose rows make COMMIT wait for advisory lock 42 (a deferred constraint trigger), and a
// second connection that holds the lock: the test chooses what happens while the COMMIT waits.
struct HeldCommit {
  std::string uri = fresh_uri();
  pq::Connection writer = open(uri);
  pq::Connection gate = open(uri);

  HeldCommit() {
    must(gate,
         "CREATE TABLE t (v bigint); "
         "CREATE FUNCTION wait_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN PERFORM pg_advisory_xact_lock(42); RETURN NULL; END $$; "
         "CREATE CONSTRAINT TRIGGER wait_at_commit AFTER INSERT ON t "
         "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION wait_at_commit(); "
         "SELECT pg_advisory_lock(42)");
  }

  // Waits, bounded, until the writer's server process waits for the lock inside its COMMIT.
  void wait_until_commit_waits(int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = gate.execute(
          "SELECT coalesce(wait_event_type, '') || ' ' || coalesce(query, '') FROM "
          "pg_stat_activity WHERE pid = " +
          std::to_string(pid));
      ASSERT_TRUE(state.has_value()) << state.error().describe();
      seen = state->rows() == 1 ? std::string(state->text(0, 0)) : "no such process";
      if (seen.starts_with("Lock COMMIT")) return;
    }
    FAIL() << "the COMMIT never waited for the lock; last seen: " << seen;
  }

  int pid_at_commit = 0;

  std::expected<void, spool::SpoolError> write(const std::function<void(int pid)>& at_commit,
                                               std::chrono::milliseconds resolve_within) {
    const int pid = writer.backend_pid();
    pid_at_commit = pid;
    return pq::write_transaction(
        writer, [&] { return done(writer.run(kInsert, pq::Params().integer(1))); },
        pq::TransactionSteps{.after_commit = {},
                             .commit_sent =
                                 [&] {
                                   wait_until_commit_waits(pid);
                                   at_commit(pid);
                                 },
                             .resolve_within = resolve_within});
  }

  // Drops the writer's side of the connection: the server's process goes on with the COMMIT.
  void cut_writer() {
#if defined(_WIN32)
    ::shutdown(static_cast<SOCKET>(writer.socket()), SD_BOTH);
#else
    ::shutdown(writer.socket(), SHUT_RDWR);
#endif
  }
};

TEST(PqTransactions, ALostCommitThatWentThroughIsASuccess) {
  HeldCommit held;
  auto written = held.write(
      [&](int) {
        held.cut_writer();
        must(held.gate, "SELECT pg_advisory_unlock(42)");
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  EXPECT_FALSE(held.writer.lost());
  EXPECT_NE(held.writer.backend_pid(), held.pid_at_commit);  // it was asked on a new connection
  EXPECT_EQ(count(held.gate, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(count(held.writer, "SELECT count(*) FROM t"), 1);
}

TEST(PqTransactions, ALostCommitThatWasRolledBackSaysSo) {
  HeldCommit held;
  auto written = held.write([&](int pid) { terminate(held.gate, pid); }, std::chrono::seconds(60));
  ASSERT_FALSE(written.has_value());
  const auto* failure = written.error().get_if<spool::ConnectionFailure>();
  ASSERT_NE(failure, nullptr) << written.error().describe();
  EXPECT_EQ(failure->reason, "connection lost; the write was rolled back");
  EXPECT_FALSE(held.writer.lost());
  EXPECT_NE(held.writer.backend_pid(), held.pid_at_commit);
  EXPECT_EQ(count(held.gate, "SELECT count(*) FROM t"), 0);
}

TEST(PqTransactions, ALostCommitStillInProgressIsAnUnknownOutcome) {
  HeldCommit held;
  auto written = held.write([&](int) { held.cut_writer(); }, std::chrono::milliseconds(300));
  ASSERT_FALSE(written.has_value());
  const auto* unknown = written.error().get_if<spool::OutcomeUnknown>();
  ASSERT_NE(unknown, nullptr) << written.error().describe();
  EXPECT_EQ(unknown->failure.sqlstate, "08006");
  EXPECT_NE(unknown->failure.message.find("in progress"), std::string::npos)
      << unknown->failure.message;
  // Once the lock goes, the COMMIT the server held goes through after all.
  must(held.gate, "SELECT pg_advisory_unlock(42)");
  EXPECT_FALSE(held.writer.lost());
}

// --- redact_server_uri ------------------------------------------------------------------------

TEST(RedactServerUri, HidesEveryPasswordAndLeavesTheRest) {
  struct Case {
    std::string uri;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"postgresql://user:SECRET@host/db", "postgresql://user:***@host/db"},
      {"postgres://user:SECRET@host:5432/db?sslmode=require",
       "postgres://user:***@host:5432/db?sslmode=require"},
      {"postgresql://user:p%40ss@host/db", "postgresql://user:***@host/db"},
      {"postgresql://user:p@ss@host/db", "postgresql://user:***@host/db"},
      {"postgresql://user:a@b@c@h1,h2:5433/db", "postgresql://user:***@h1,h2:5433/db"},
      {"postgresql://user:pw@host?application_name=a@b",
       "postgresql://user:***@host?application_name=a@b"},
      {"postgresql://user:pw?x@host/db", "postgresql://user:***@host/db"},
      {"postgresql://user:pa/ss@host/db", "postgresql://user:***@host/db"},
      {"postgresql://user:a/b@c/d@host/db?sslmode=disable",
       "postgresql://user:***@host/db?sslmode=disable"},
      {"postgresql://u:pw@[::1]:5432/db", "postgresql://u:***@[::1]:5432/db"},
      {"postgresql://u@[::1]:5432/db", "postgresql://u@[::1]:5432/db"},
      {"postgresql://host:5432/db?user=a@b", "postgresql://host:5432/db?user=a@b"},
      {"postgresql://host/db@x", "postgresql://host/db@x"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      {"postgresql://user:@host/db", "postgresql://user:@host/db"},
      {"postgresql://host/db?password=SECRET", "postgresql://host/db?password=***"},
      {"postgresql://host/db?password=SECRET&user=u", "postgresql://host/db?password=***&user=u"},
      {"postgresql://host/db?user=u&password=SECRET", "postgresql://host/db?user=u&password=***"},
      {"postgresql:///db?host=/run/pg&password=S%26C&sslmode=disable",
       "postgresql:///db?host=/run/pg&password=***&sslmode=disable"},
      {"postgresql://host/db?pass%77ord=SECRET", "postgresql://host/db?pass%77ord=***"},
      {"postgresql://host/db?%70%41SSWORD=SECRET", "postgresql://host/db?%70%41SSWORD=***"},
      {"postgresql://host/db?passwords=keep&xpassword=keep",
       "postgresql://host/db?passwords=keep&xpassword=keep"},
      {"postgresql://u:one@host/db?password=two&password=three",
       "postgresql://u:***@host/db?password=***&password=***"},
      {"postgresql://host/db?password=", "postgresql://host/db?password="},
      {"postgresql://", "postgresql://"},
      {"postgresql:///perch?host=/run/postgresql", "postgresql:///perch?host=/run/postgresql"},
      {"/var/spool/perch", "/var/spool/perch"},
      {"host=h password=SECRET", "host=h password=SECRET"},
      {"./postgresql://user:x@host", "./postgresql://user:x@host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spool::redact_server_uri(c.uri), c.redacted) << c.uri;
  }
}

}  // namespace
