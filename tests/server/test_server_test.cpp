// SPDX-License-Identifier: Apache-2.0
// The test server itself (scripts/test-server, the CTest fixture Server.Start): that the server
// tests reach it, that each gets a database of its own, and that it is the server they assume.
// A run without PERCH_TEST_SERVER fails here rather than leaving the server tests untried.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_server.hpp"

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Rows = std::vector<std::vector<std::string>>;

Conn connect(const std::string& uri) { return Conn(PQconnectdb(uri.c_str()), &PQfinish); }

// The rows of `sql` on `conn`, as text (NULL as "<null>"); a failed query fails the test.
Rows query(PGconn* conn, const std::string& sql) {
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
      << sql << ": " << PQresultErrorMessage(result.get());
  Rows rows;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      row.emplace_back(PQgetisnull(result.get(), r, c) != 0 ? "<null>"
                                                            : PQgetvalue(result.get(), r, c));
    }
  }
  return rows;
}

std::string one(PGconn* conn, const std::string& sql) {
  const Rows rows = query(conn, sql);
  return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<not one value>";
}

TEST(Server, IsReachableAndTheOneTheTestsAssume) {
  const auto uri = perch_test::test_server_uri();
  ASSERT_TRUE(uri) << uri.error();
  const Conn conn = connect(*uri);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << *uri << ": " << PQerrorMessage(conn.get());

  EXPECT_EQ(PQserverVersion(conn.get()) / 10000, 15);
  EXPECT_EQ(one(conn.get(), "SELECT rolsuper FROM pg_roles WHERE rolname = current_user"), "t");
  // A Unix socket only: nothing listens on TCP.
  EXPECT_EQ(one(conn.get(), "SHOW listen_addresses"), "");
  EXPECT_EQ(one(conn.get(), "SHOW fsync"), "on");
  EXPECT_EQ(one(conn.get(), "SHOW server_encoding"), "UTF8");
  // Room for the suite's parallel tests, each with its sessions.
  EXPECT_GE(std::stoi(one(conn.get(), "SHOW max_connections")), 300);
}

TEST(Server, AuthenticationAsksThePasswordRoleItsPasswordAndTrustsOnlyTheSocket) {
  const auto uri = perch_test::test_server_uri();
  ASSERT_TRUE(uri) << uri.error();
  const Conn conn = connect(*uri);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // The rules as the server read them, in order; the first that matches decides.
  const Rows rules = query(conn.get(),
                           "SELECT type, array_to_string(user_name, ','), coalesce(address, ''), "
                           "auth_method, coalesce(error, '') FROM pg_hba_file_rules "
                           "ORDER BY line_number");
  const Rows expected = {
      {"local", "perch_password", "", "scram-sha-256", ""},
      {"host", "perch_password", "127.0.0.1", "scram-sha-256", ""},
      {"local", "all", "", "trust", ""},
  };
  EXPECT_EQ(rules, expected);
}

TEST(Server, EachFreshDatabaseIsEmptyAndItsOwn) {
  const auto first = perch_test::fresh_database();
  ASSERT_TRUE(first) << first.error();
  const auto second = perch_test::fresh_database();
  ASSERT_TRUE(second) << second.error();
  ASSERT_NE(*first, *second);

  const Conn a = connect(*first);
  ASSERT_EQ(PQstatus(a.get()), CONNECTION_OK) << *first << ": " << PQerrorMessage(a.get());
  const Conn b = connect(*second);
  ASSERT_EQ(PQstatus(b.get()), CONNECTION_OK) << *second << ": " << PQerrorMessage(b.get());
  EXPECT_NE(one(a.get(), "SELECT current_database()"), one(b.get(), "SELECT current_database()"));

  const std::string user_relations =
      "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')";
  EXPECT_EQ(one(a.get(), user_relations), "0");
  EXPECT_EQ(one(b.get(), user_relations), "0");

  query(a.get(), "CREATE TABLE perch_seen (id bigint)");
  EXPECT_EQ(one(a.get(), user_relations), "1");
  EXPECT_EQ(one(b.get(), user_relations), "0");
}

}  // namespace
