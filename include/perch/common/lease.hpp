// SPDX-License-Identifier: Apache-2.0
// Leases: taking a message for as long as the work on it lasts, without holding any lock.
//
// Spool::lease hands out available messages in one short write transaction that commits before
// it returns. Each stays the caller's until its lease ends: not handed out again by leases,
// takes or drains, and not counted as pending. The caller then acknowledges it (ack: delivered),
// gives it back (release, at once or after a delay), or renews the lease (extend) while the work
// goes on. A lease that runs out makes the message available again, with the next attempt.
// After the spool's max_attempts attempts (SpoolOptions) a message is parked instead: kept, not
// handed out, listed by dead_letters() and made available again by requeue(). Nothing is ever
// dropped for its attempts.
//
// A lease is told from the next one of the same message by its token. ack, release and extend
// work only while the token is still the message's current lease: given back, acknowledged, or
// leased again by another reader since it ran out, the token is refused (LeaseRefused), and the
// call changes nothing. A lease past its end that nobody leased again since is still the
// caller's, so a reader a little late with its ack does not cause the work to be done twice.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <perch/common/clock.hpp>
#include <perch/common/delivery.hpp>
#include <perch/common/spool_error.hpp>

namespace common::spool {

// A short text carried beside a message's body: a correlation id, the perch to reply to. Keys
// are 1 to kMaxHeaderKeyBytes bytes of UTF-8 without control characters or '=', each once per
// message; values are up to kMaxHeaderValueBytes bytes of UTF-8 without U+0000; a message holds
// at most kMaxHeaders. Handed out sorted by key.
struct Header {
  std::string key;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxHeaderKeyBytes = 128;
inline constexpr std::size_t kMaxHeaderValueBytes = 4096;

// Header keys this library's users share, so tools agree on them.
inline constexpr std::string_view kCorrelationIdHeader = "correlation-id";
inline constexpr std::string_view kReplyToHeader = "reply-to";

// How a message is sent. The default is a plain send: available at once, never expiring, no
// headers; such a message is stored exactly as the plain send stores it.
struct SendOptions {
  std::int64_t ttl_seconds = 0;  // as send's: 0 or less never expires
  // Available only this long after the send; zero: at once. Negative is refused
  // (InvalidArgument), as a negative delay of release is.
  std::chrono::milliseconds delay{};
  std::vector<Header> headers{};
};

// What Spool::send and send_many refuse in `options` (InvalidArgument, naming the field): a
// negative delay, and headers beyond the limits above. For a caller that checks before it
// opens a spool, so that a refused message creates nothing.
[[nodiscard]] std::expected<void, SpoolError> check_send_options(const SendOptions& options);

// One message of a send_many.
struct OutgoingMessage {
  std::string from_id{};
  std::string body{};
  SendOptions options{};
};

// Tells one lease of a message from every other: the message's id and the number of that lease
// among all the message's leases (1 for its first). Written "ID.LEASE" (to_string,
// parse_lease_token).
struct LeaseToken {
  std::int64_t id = 0;
  std::int64_t lease = 0;

  friend bool operator==(const LeaseToken&, const LeaseToken&) = default;
};

[[nodiscard]] std::string to_string(LeaseToken token);
// "ID.LEASE" with both positive decimal integers; nullopt for anything else.
[[nodiscard]] std::optional<LeaseToken> parse_lease_token(std::string_view text);

struct LeasedMessage {
  PendingMessage message;  // what a take hands out
  std::vector<Header> headers{};
  std::int64_t attempt = 0;  // 1 on its first lease; counted again from 1 after a requeue
  LeaseToken token;
  UnixMillis lease_ends{};  // when it becomes available again unless acknowledged or extended
};

// A parked message: its last allowed attempt ran out or was released.
struct DeadLetter {
  PendingMessage message;
  std::vector<Header> headers{};
  std::int64_t attempts = 0;
  UnixMillis parked_at{};
};

enum class MessageState {
  available,  // a lease, take or drain would hand it out now
  leased,     // a reader holds a lease on it that has not run out
  delayed,    // sent with a delay, or released with one, not due yet
  parked,     // out of attempts: see dead_letters()
};

[[nodiscard]] std::string_view to_string(MessageState state);

// One undelivered message as peek_states sees it.
struct MessageStatus {
  PendingMessage message;
  std::vector<Header> headers{};
  MessageState state = MessageState::available;
  std::int64_t attempts = 0;  // leases since it was sent or last requeued
  // leased: when the lease ends; delayed: when it falls due; parked: when it was parked.
  std::optional<UnixMillis> until;
};

}  // namespace common::spool
