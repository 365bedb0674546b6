// SPDX-License-Identifier: Apache-2.0
// The client library layer of the server spool: statements and their parameters, prepared once
// per connection, errors as values, and write transactions, on the test server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <perch/common/spool_error.hpp>
#include "common/server/pq.hpp"
#include "support/test_server.hpp"

namespace {

namespace spool = common::spool;
namespace pq = common::spool::server;

pq::Connection open_fresh() {
  auto uri = perch_test::fresh_database();
  EXPECT_TRUE(uri.has_value()) << uri.error();
  auto connection = pq::Connection::open(uri.value_or(""));
  EXPECT_TRUE(connection.has_value()) << connection.error().describe();
  return std::move(connection.value());
}

TEST(PqStatements, RunsWithParamsAndReadsRows) {
  auto connection = open_fresh();
  const pq::Statement add{"add", "SELECT $1::bigint + $2::bigint AS sum, $3::text IS NULL"};
  auto result = connection.run(add, pq::Params().integer(40).integer(2).null());
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  ASSERT_EQ(result->rows(), 1);
  EXPECT_EQ(result->integer(0, 0).value_or(-1), 42);
  EXPECT_EQ(result->text(0, 1), "t");
}

TEST(PqTransactions, CommitsTheBody) {
  auto connection = open_fresh();
  ASSERT_TRUE(connection.execute("CREATE TABLE t (v bigint)").has_value());
  const pq::Statement insert{"insert", "INSERT INTO t VALUES ($1)"};
  auto written = pq::write_transaction(connection, [&]() -> std::expected<void, spool::SpoolError> {
    auto r = connection.run(insert, pq::Params().integer(7));
    if (!r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_TRUE(written.has_value()) << written.error().describe();
  auto count = connection.execute("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->integer(0, 0).value_or(-1), 1);
}

}  // namespace
