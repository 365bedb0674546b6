// SPDX-License-Identifier: Apache-2.0
// The two homes of a Spool, for tests of its contract: every test derived from OnHome runs once
// on a spool file (a scratch directory as the root) and once on the test server (a database of
// its own as the root), and its name ends in /file or /server. A difference by design is written
// `if (on_server()) { ...the server's behaviour... } else { ...the file's... }`, both asserted.
//
// Ids: a server's ids are increasing but not dense, so tests name messages by the order they
// were sent in (Ordinals), never by a number they guess.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <perch/common/lease.hpp>
#include <perch/common/spool_error.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/spool_options.hpp>
#include "support/expected.hpp"
#include "support/lease_view.hpp"
#include "support/temp_dir.hpp"
// Built without the server home (Windows, which has no client library), the suite runs on the
// file home alone.
#if !defined(PERCH_CONFORMANCE_FILE_ONLY)
#include "support/test_server.hpp"
#endif

namespace perch_conformance {

namespace fs = std::filesystem;
namespace spool = common::spool;

enum class Home { file, server };

inline std::string to_string(Home home) { return home == Home::file ? "file" : "server"; }
inline void PrintTo(Home home, std::ostream* out) { *out << to_string(home); }

// For INSTANTIATE_TEST_SUITE_P: the home as the last part of the test's name.
struct HomeName {
  std::string operator()(const ::testing::TestParamInfo<Home>& info) const {
    return to_string(info.param);
  }
};

class OnHome : public ::testing::TestWithParam<Home> {
 protected:
  void SetUp() override {
    auto root = fresh_root();
    ASSERT_TRUE(root) << root.error();
    root_ = *root;
  }

  Home home() const { return GetParam(); }
  bool on_server() const { return GetParam() == Home::server; }

  // The test's root: a scratch directory, or a database URI.
  const fs::path& root() const { return root_; }

  // Another root, empty, for a test that runs its cases apart.
  std::expected<fs::path, std::string> fresh_root() {
#if !defined(PERCH_CONFORMANCE_FILE_ONLY)
    if (on_server()) {
      auto uri = perch_test::fresh_database();
      if (!uri) return std::unexpected(uri.error());
      return fs::path(*uri);
    }
#endif
    dirs_.push_back(std::make_unique<perch_test::TempDir>());
    return dirs_.back()->path();
  }

  // Moves the test to a fresh root: what root(), open() and try_open() use from then on.
  void renew_root() {
    auto fresh = fresh_root();
    if (!fresh) throw std::runtime_error(fresh.error());
    root_ = *fresh;
  }

  std::expected<spool::Spool, spool::SpoolError> try_open(const spool::SpoolOptions& options = {},
                                                          std::string_view perch = "p") const {
    return spool::Spool::open(perch, root_, options);
  }
  // A Spool on the test's root, or the test fails with why not.
  spool::Spool open(const spool::SpoolOptions& options = {}, std::string_view perch = "p") const {
    return perch_test::ok(try_open(options, perch));
  }

 private:
  std::vector<std::unique_ptr<perch_test::TempDir>> dirs_;
  fs::path root_;
};

// The messages of one perch by the order they were sent in (1 for the first): tests record each
// id a send gave, and results are shown with the ordinal in place of the id, so that the same
// expected text holds on both homes. An id never recorded is shown as it is.
class Ordinals {
 public:
  std::int64_t sent(std::expected<std::int64_t, spool::SpoolError> id) {
    ids_.push_back(perch_test::ok(std::move(id)));
    return ids_.back();
  }
  std::vector<std::int64_t> sent(std::expected<std::vector<std::int64_t>, spool::SpoolError> ids) {
    auto got = perch_test::ok(std::move(ids));
    ids_.insert(ids_.end(), got.begin(), got.end());
    return got;
  }
  // The id of the n-th message sent (from 1).
  std::int64_t id(std::size_t n) const { return ids_.at(n - 1); }
  const std::vector<std::int64_t>& ids() const { return ids_; }

  std::int64_t ordinal(std::int64_t id) const {
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == id) return static_cast<std::int64_t>(i + 1);
    }
    return id;
  }
  spool::LeaseToken token(std::size_t n, std::int64_t lease) const { return {id(n), lease}; }

  std::string states(std::vector<spool::MessageStatus> states, spool::UnixMillis origin) const {
    for (auto& s : states) s.message.id = ordinal(s.message.id);
    return perch_test::shown_states(states, origin);
  }
  std::string leased(std::vector<spool::LeasedMessage> leased) const {
    for (auto& m : leased) m.message.id = ordinal(m.message.id);
    return perch_test::shown_leased(leased);
  }
  std::string error(const spool::SpoolError& error) const {
    if (const auto* refused = error.get_if<spool::LeaseRefused>()) {
      spool::LeaseRefused renamed = *refused;
      for (auto& entry : renamed.refused) entry.id = ordinal(entry.id);
      return perch_test::shown_error(renamed);
    }
    return perch_test::shown_error(error);
  }
  template <typename T>
  std::string outcome(const std::expected<T, spool::SpoolError>& result) const {
    return result ? std::string("ok") : error(result.error());
  }
  std::vector<std::int64_t> ordinals(const std::vector<std::int64_t>& ids) const {
    std::vector<std::int64_t> out;
    for (const auto id : ids) out.push_back(ordinal(id));
    return out;
  }

 private:
  std::vector<std::int64_t> ids_;
};

#if defined(PERCH_CONFORMANCE_FILE_ONLY)
#define PERCH_ON_BOTH_HOMES(suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(::perch_conformance::Home::file), \
                           ::perch_conformance::HomeName())
#else
#define PERCH_ON_BOTH_HOMES(suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(                                                                  \
      , suite,                                                                               \
      ::testing::Values(::perch_conformance::Home::file, ::perch_conformance::Home::server), \
      ::perch_conformance::HomeName())
#endif

}  // namespace perch_conformance
