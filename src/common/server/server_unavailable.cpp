// SPDX-License-Identifier: Apache-2.0
// The server home in a build without PostgreSQL's client library (Windows, cross-built with
// MinGW, which has none): a server root is refused at open, so no ServerState is ever made and
// its other members are there only for the Spool members that dispatch to them.
#include <perch/common/spool_root.hpp>

#include "common/server/server_spool.hpp"

namespace common::spool {

namespace {
// Builds the one failure that every error below carries. The URI may hold a password, so it goes
// through redact_server_uri before it becomes the failure's server field, which callers may show
// or log.
ConnectionFailure unavailable(std::string_view uri) {
  return ConnectionFailure{redact_server_uri(uri), "not supported in this build",
                           "built without the PostgreSQL client library"};
}
}  // namespace

namespace server {
// Empty, but it has to be a complete type before the defaulted members below: moving into or
// destroying a Connection deletes its State through the unique_ptr, which does not compile for an
// incomplete type.
struct Connection::State {};
Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Needed although nothing here connects: open's result type owns a ServerState, which holds a
// Connection by value, so destroying that result refers to this destructor.
Connection::~Connection() = default;
}  // namespace server

std::expected<std::unique_ptr<Spool::ServerState>, SpoolError> Spool::ServerState::open(
    std::string_view, std::string_view uri, const SpoolOptions&) {
  // The ConnectionFailure converts to SpoolError inside the expected, so the same return fits
  // whatever value type a member has.
  return std::unexpected(unavailable(uri));
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::send(std::string_view, std::string_view,
                                                                 const SendOptions&) {
  return std::unexpected(unavailable(""));
}

// The span is not looked at, so an empty batch fails too instead of succeeding with no ids.
std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::send_many(
    std::span<const OutgoingMessage>) {
  return std::unexpected(unavailable(""));
}

// An error and not nullopt, which a caller would read as a spool with nothing to drain.
std::expected<std::optional<std::string>, SpoolError> Spool::ServerState::drain_one() {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<std::string>, SpoolError> Spool::ServerState::drain_all() {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<PendingMessage>, SpoolError> Spool::ServerState::peek_all() {
  return std::unexpected(unavailable(""));
}

std::expected<void, SpoolError> Spool::ServerState::mark_delivered(std::span<const std::int64_t>) {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::mark_pending(
    std::span<const std::int64_t>) {
  return std::unexpected(unavailable(""));
}

// Fails rather than answering 0, since 0 is a valid count.
std::expected<std::int64_t, SpoolError> Spool::ServerState::pending_count(std::int64_t) {
  return std::unexpected(unavailable(""));
}

std::expected<void, SpoolError> Spool::ServerState::purge_expired(std::int64_t) {
  return std::unexpected(unavailable(""));
}

std::expected<SpoolStats, SpoolError> Spool::ServerState::stats(std::int64_t) {
  return std::unexpected(unavailable(""));
}

std::expected<std::int64_t, SpoolError> Spool::ServerState::prune_delivered(std::int64_t) {
  return std::unexpected(unavailable(""));
}

// The handler is not called, so no message is handed over before the error.
std::expected<Taken, SpoolError> Spool::ServerState::take(std::size_t, const TakeHandler&) {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<LeasedMessage>, SpoolError> Spool::ServerState::lease(
    std::size_t, std::chrono::milliseconds) {
  return std::unexpected(unavailable(""));
}

// A plain success would tell the caller that its leases were settled; even an empty span gets the
// error.
std::expected<void, SpoolError> Spool::ServerState::ack(std::span<const LeaseToken>) {
  return std::unexpected(unavailable(""));
}

std::expected<void, SpoolError> Spool::ServerState::release(std::span<const LeaseToken>,
                                                            std::chrono::milliseconds) {
  return std::unexpected(unavailable(""));
}

std::expected<UnixMillis, SpoolError> Spool::ServerState::extend(std::span<const LeaseToken>,
                                                                 std::chrono::milliseconds) {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<DeadLetter>, SpoolError> Spool::ServerState::dead_letters(std::size_t) {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<std::int64_t>, SpoolError> Spool::ServerState::requeue(
    std::span<const std::int64_t>) {
  return std::unexpected(unavailable(""));
}

std::expected<std::vector<MessageStatus>, SpoolError> Spool::ServerState::peek_states() {
  return std::unexpected(unavailable(""));
}

// The one member that gives no error: its optional says why waiting has fallen back to polling,
// and no listener is started here.
std::optional<SpoolError> Spool::ServerState::polling_reason() const { return std::nullopt; }

// Returns at once, whatever the timeout. In server_wait.cpp false means a wake or a passed
// deadline, so false here would let a caller's loop go round without pause.
std::expected<bool, SpoolError> Spool::ServerState::wait(std::chrono::milliseconds, int) {
  return std::unexpected(unavailable(""));
}

#if defined(_WIN32)
// Guarded as in the header, which declares this overload on Windows alone; there both overloads
// are defined.
std::expected<bool, SpoolError> Spool::ServerState::wait(std::chrono::milliseconds, void*) {
  return std::unexpected(unavailable(""));
}
#endif

}  // namespace common::spool
