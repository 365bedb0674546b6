// SPDX-License-Identifier: Apache-2.0
// A build without PostgreSQL's client library (Windows): a server root is refused at open, with
// a reason that says so and the URI without its password, and nothing else is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <perch/common/spool_error.hpp>
#include <perch/common/spool_handle.hpp>

namespace {

namespace spool = common::spool;

TEST(ServerUnavailable, AServerRootIsRefusedAtOpenSayingWhy) {
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "create_missing" : "plain");
    const auto opened = spool::Spool::open(
        "agent-w1", std::filesystem::path("postgresql://perch:s3cret@db.invalid/perch"),
        spool::SpoolOptions{.create_missing = create});
    ASSERT_FALSE(opened);
    const auto* failure = opened.error().get_if<spool::ConnectionFailure>();
    ASSERT_NE(failure, nullptr) << opened.error().describe();
    EXPECT_EQ(failure->reason, "not supported in this build");
    EXPECT_EQ(failure->message, "built without the PostgreSQL client library");
    EXPECT_EQ(failure->server.find("s3cret"), std::string::npos) << failure->server;
    EXPECT_NE(failure->server.find("db.invalid/perch"), std::string::npos) << failure->server;
    EXPECT_EQ(opened.error().describe().find("s3cret"), std::string::npos);
  }
}

TEST(ServerUnavailable, TheNameIsCheckedFirstAsOnEveryRoot) {
  const auto opened =
      spool::Spool::open("../x", std::filesystem::path("postgresql:///perch?host=/run/postgresql"));
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().get_if<spool::InvalidPerchName>(), nullptr) << opened.error().describe();
}

}  // namespace
