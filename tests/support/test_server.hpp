// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL server the suite starts for its server tests (tests/server/CMakeLists.txt
// starts it before them and stops it after, failed or not). PERCH_TEST_SERVER holds a
// connection URI on which a test may create databases; each test gets a database of its own,
// so tests run in parallel without seeing each other's perches.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include <process.h>
#define PERCH_TEST_PID _getpid()
#else
#include <unistd.h>
#define PERCH_TEST_PID getpid()
#endif

namespace perch_test {

// The URI `uri` with its database (the path after the authority) replaced by `database`.
inline std::string with_database(std::string_view uri, std::string_view database) {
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

// The test server's URI; an error when the suite was run without one.
inline std::expected<std::string, std::string> test_server_uri() {
  const char* uri = std::getenv("PERCH_TEST_SERVER");
  if (uri == nullptr || *uri == '\0') {
    return std::unexpected(
        "PERCH_TEST_SERVER is not set: run the server tests through ctest, which starts the "
        "test server (scripts/test)");
  }
  return std::string(uri);
}

// Runs `sql` on the test server's maintenance database.
inline std::expected<void, std::string> on_test_server(std::string_view sql) {
  auto uri = test_server_uri();
  if (!uri) return std::unexpected(uri.error());
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri->c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected("cannot reach the test server: " +
                           std::string(PQerrorMessage(conn.get())));
  }
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexec(conn.get(), std::string(sql).c_str()), &PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(std::string(sql) + ": " + PQresultErrorMessage(result.get()));
  }
  return {};
}

// A new, empty database on the test server, as a URI; the server goes at the end of the run.
inline std::expected<std::string, std::string> fresh_database() {
  static std::atomic<int> made{0};
  const std::string name =
      "perch_test_" + std::to_string(PERCH_TEST_PID) + "_" + std::to_string(made.fetch_add(1));
  if (auto created = on_test_server("CREATE DATABASE " + name); !created) {
    return std::unexpected(created.error());
  }
  return with_database(*test_server_uri(), name);
}

}  // namespace perch_test
