// SPDX-License-Identifier: Apache-2.0
// The lease model of the fuzz targets (fuzz/lease_model.cpp) run on a server, for a bounded
// number of inputs: its committed seeds, seeds with bytes changed, and inputs of random bytes,
// all from a fixed seed so a run is repeatable. Each input is a sequence of sends, leases, acks,
// releases, renewals, requeues, takes, drains and looks by two Spools under a moved clock,
// checked step by step against the model of every message's state.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <perch/common/spool_handle.hpp>
#include "common/server/pq.hpp"
#include "support/test_server.hpp"

namespace {

struct ModelParted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The model's check, telling which of its checks failed instead of trapping.
void check(bool holds, std::source_location where = std::source_location::current()) {
  if (!holds) throw ModelParted(fmt::format("the check at fuzz/lease_model.cpp:{}", where.line()));
}

std::filesystem::path& model_root() {
  static std::filesystem::path root;
  return root;
}

const std::filesystem::path& server_root() { return model_root(); }

}  // namespace

#define PERCH_LEASE_MODEL_CHECK 1
#define PERCH_LEASE_MODEL_ROOT server_root
#define LLVMFuzzerTestOneInput perch_lease_model_input
#include "lease_model.cpp"  // NOLINT(bugprone-suspicious-include): the model is one source

namespace {

namespace pq = common::spool::server;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

struct Input {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> all;
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(PERCH_LEASE_MODEL_CORPUS)) {
    seeds.push_back(entry.path());
  }
  std::ranges::sort(seeds);
  for (const auto& seed : seeds) all.push_back({seed.filename().string(), read_bytes(seed)});
  const std::size_t seed_count = all.size();
  std::mt19937_64 random(20261221);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 60 && seed_count > 0; ++i) {
    Input changed = all[random() % seed_count];
    changed.name = fmt::format("{} changed ({})", changed.name, i);
    const int changes = 1 + static_cast<int>(random() % 8);
    for (int c = 0; c < changes && !changed.bytes.empty(); ++c) {
      changed.bytes[random() % changed.bytes.size()] = static_cast<std::uint8_t>(byte(random));
    }
    all.push_back(std::move(changed));
  }
  for (int i = 0; i < 40; ++i) {
    Input made{fmt::format("random ({})", i), {}};
    made.bytes.resize(64 + random() % 448);
    for (auto& b : made.bytes) b = static_cast<std::uint8_t>(byte(random));
    all.push_back(std::move(made));
  }
  return all;
}

TEST(ServerLeaseModel, EveryInputEndsWhereTheModelHasIt) {
  auto uri = perch_test::fresh_database();
  ASSERT_TRUE(uri.has_value()) << uri.error();
  model_root() = *uri;
  // The tables, made once; each input then starts on empty ones whose ids start at 1, as the
  // model's do.
  ASSERT_TRUE(common::spool::Spool::open("p", *uri).has_value());
  auto raw = pq::Connection::open(*uri);
  ASSERT_TRUE(raw.has_value()) << raw.error().describe();

  const auto all = inputs();
  ASSERT_GT(all.size(), 100U) << "the committed seeds were not found";
  for (const Input& input : all) {
    auto emptied = raw->execute(
        "DELETE FROM perch_pending; DELETE FROM perch_delivered; DELETE FROM perch_headers; "
        "ALTER SEQUENCE perch_message_id RESTART");
    ASSERT_TRUE(emptied.has_value()) << emptied.error().describe();
    try {
      perch_lease_model_input(input.bytes.data(), input.bytes.size());
    } catch (const ModelParted& parted) {
      FAIL() << "input " << input.name << ": " << parted.what()
             << "\nits bytes: " << hex(input.bytes);
    }
  }
}

}  // namespace
