// SPDX-License-Identifier: Apache-2.0
// For tests of leases: a clock the test moves itself, and a spool's leases, states and results
// written out as text, so that any two can be compared and a difference shows what it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <perch/common/lease.hpp>
#include <perch/common/spool_error.hpp>
#include <perch/common/spool_stats.hpp>

namespace perch_test {

// A wall clock that stands still until the test moves it. Copies of wall() read the same time,
// from any thread.
class TestClock {
 public:
  // 2023-11-14 22:13:20 UTC: a whole second, so that seconds and milliseconds agree.
  static constexpr std::int64_t kStartMillis = 1'700'000'000'000;

  TestClock() : millis_(std::make_shared<std::atomic<std::int64_t>>(kStartMillis)) {}

  common::spool::WallClock wall() const {
    return [millis = millis_] {
      return common::spool::UnixMillis(std::chrono::milliseconds(millis->load()));
    };
  }
  common::spool::UnixMillis now() const {
    return common::spool::UnixMillis(std::chrono::milliseconds(millis_->load()));
  }
  // Unix seconds, as created_at and expiry count.
  std::int64_t seconds() const { return millis_->load() / 1000; }
  void advance(std::chrono::milliseconds by) const { millis_->fetch_add(by.count()); }
  void set(common::spool::UnixMillis to) const { millis_->store(to.time_since_epoch().count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> millis_;
};

inline std::int64_t millis_of(common::spool::UnixMillis t) { return t.time_since_epoch().count(); }

inline std::string shown_headers(const std::vector<common::spool::Header>& headers) {
  std::string out;
  for (const auto& h : headers) out += " " + h.key + "=" + h.value;
  return out;
}

// "ID STATE aATTEMPTS [until MS] [headers]" per message, times relative to `origin`.
inline std::string shown_states(const std::vector<common::spool::MessageStatus>& states,
                                common::spool::UnixMillis origin) {
  std::string out;
  for (const auto& s : states) {
    out += "[" + std::to_string(s.message.id) + " " + std::string(to_string(s.state)) + " a" +
           std::to_string(s.attempts);
    if (s.until) out += " until " + std::to_string(millis_of(*s.until) - millis_of(origin));
    out += shown_headers(s.headers) + "]";
  }
  return out;
}

inline std::string shown_stats(const common::spool::SpoolStats& s) {
  return "pending " + std::to_string(s.pending) + " in_flight " + std::to_string(s.in_flight) +
         " delayed " + std::to_string(s.delayed) + " parked " + std::to_string(s.parked) +
         " delivered " + std::to_string(s.delivered) + " expired " + std::to_string(s.expired);
}

// An error as the kind and the part a test looks at: "invalid ARGUMENT", "refused ID.LEASE ...",
// "read-only OPERATION"; any other kind by its description.
inline std::string shown_error(const common::spool::SpoolError& error) {
  namespace spool = common::spool;
  if (const auto* invalid = error.get_if<spool::InvalidArgument>()) {
    return "invalid " + invalid->argument;
  }
  if (const auto* refused = error.get_if<spool::LeaseRefused>()) {
    std::string out = "refused";
    for (const auto& entry : refused->refused) {
      out += " " + to_string(spool::LeaseToken{entry.id, entry.lease});
    }
    return out;
  }
  if (const auto* read_only = error.get_if<spool::ReadOnlySpool>()) {
    return "read-only " + read_only->operation;
  }
  return "error: " + error.describe();
}

// "ok", or the error as shown_error writes it.
template <typename T>
std::string outcome(const std::expected<T, common::spool::SpoolError>& result) {
  return result ? std::string("ok") : shown_error(result.error());
}

inline std::vector<common::spool::LeaseToken> tokens_of(
    const std::vector<common::spool::LeasedMessage>& leased) {
  std::vector<common::spool::LeaseToken> tokens;
  for (const auto& m : leased) tokens.push_back(m.token);
  return tokens;
}

// "ID/aATTEMPT/lLEASE" per leased message.
inline std::string shown_leased(const std::vector<common::spool::LeasedMessage>& leased) {
  std::string out;
  for (const auto& m : leased) {
    if (!out.empty()) out += " ";
    out += std::to_string(m.message.id) + "/a" + std::to_string(m.attempt) + "/l" +
           std::to_string(m.token.lease);
  }
  return out;
}

}  // namespace perch_test
