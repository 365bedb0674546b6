// SPDX-License-Identifier: Apache-2.0
// What both homes judge leases by: times in Unix milliseconds, limits as the engines take them,
// and whether a token is still its message's lease.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <perch/common/clock.hpp>
#include <perch/common/lease.hpp>

namespace common::spool {

inline std::int64_t millis_count(UnixMillis t) { return t.time_since_epoch().count(); }

// `now` + `duration`, held at the clock's last moment rather than overflowing.
inline UnixMillis later(UnixMillis now, std::chrono::milliseconds duration) {
  const auto room = UnixMillis::max() - now;
  return duration >= room ? UnixMillis::max() : now + duration;
}

// A count of messages as a statement's parameter: kTakeAll and beyond are the most there can be.
inline std::int64_t limit_count(std::size_t limit) {
  constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(limit, most));
}

// The tokens of an ack, release or extend each once, in the order first given, and their ids: a
// token given twice counts once.
inline std::pair<std::vector<LeaseToken>, std::vector<std::int64_t>> distinct_tokens(
    std::span<const LeaseToken> tokens) {
  std::pair<std::vector<LeaseToken>, std::vector<std::int64_t>> out;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (const LeaseToken& token : tokens) {
    if (!seen.insert({token.id, token.lease}).second) continue;
    out.first.push_back(token);
    out.second.push_back(token.id);
  }
  return out;
}

// Why `token` is not the current lease of its undelivered message, which had `leases` leases so
// far, `holder` the one that may still ack, release or extend it (0: none); nullopt when it is.
inline std::optional<std::string> lease_refusal(LeaseToken token, std::int64_t leases,
                                                std::int64_t holder) {
  if (leases == 0) return "was never leased";
  if (token.lease > leases || token.lease <= 0) {
    return fmt::format("was never leased with that token (its last lease is {})", leases);
  }
  if (token.lease < leases) return fmt::format("was leased again since (lease {})", leases);
  if (holder != token.lease) return "was given back (released or requeued) since";
  return std::nullopt;
}

}  // namespace common::spool
