// SPDX-License-Identifier: Apache-2.0
// What perch-spool's subcommands share: the tool's options, how a subcommand's outcome is
// written or reported (and with which exit status), the command line's checks, and the
// renderings of times, durations and messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include <perch/common/clock.hpp>
#include <perch/common/delivery.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_error.hpp>
#include <perch/common/spool_options.hpp>
#include "text/path_text.hpp"

namespace tools {

namespace spool = common::spool;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What gives the spool root when --root does not; empty counts as unset.
inline constexpr const char* kRootVariable = "PERCH_SPOOL_ROOT";

// The options of the whole tool, which every subcommand reads.
struct Global {
  std::string root;  // UTF-8, checked: a directory, or a server's postgresql:// URI
  bool json = false;

  std::filesystem::path root_path() const { return text::utf8_path(root); }
  // Whether the root names a server (spool_root.hpp) rather than a directory.
  bool on_server() const;
  // The root as the tool may show it: a server's URI without its password.
  std::string shown_root() const;
};

// Every subcommand but send opens an existing spool only; the looks open it read-only.
spool::SpoolOptions existing_spool();
spool::SpoolOptions look_only();

// One line on standard error: whatever the description holds, it cannot break the line.
void report(std::string_view context, std::string_view description);

// A refused command line: one line naming the fault, then the pointer to --help; exit 2.
int usage_error(std::string_view message);

// What a subcommand hands back: the text for standard output and, for one that changed the
// spool, what it did, which a failed write must not hide (a script would do it again); or the
// description of its failure.
struct Output {
  Output(std::string text_, std::string done_ = {})  // NOLINT: implicit, a plain text is an Output
      : text(std::move(text_)), done(std::move(done_)) {}
  std::string text;
  std::string done;
};
using Outcome = std::expected<Output, std::string>;

// What a subcommand is: one that only reads ends quietly when its reader goes away, as a pager
// or `head` stops reading on purpose; one that writes says so, with what it did.
enum class Kind { reads, writes };

// Where a spool error happened, for what the tool adds to its description.
struct Where {
  std::filesystem::path file;  // the spool file; empty on a server
  Kind kind = Kind::reads;
  std::chrono::milliseconds busy_timeout = spool::SpoolOptions{}.busy_timeout;
  std::string server{};  // on a server: its URI without the password
  std::string perch{};   // on a server: the perch, which has no file to name it
};

// The library's description of `error`, with what a person needs to act on it: a missing spool
// says that only send makes one, a busy spool how long it was tried and, where the system can
// tell, who holds its write lock; refused leases are named by their tokens.
std::string said(const spool::SpoolError& error, const Where& where);
std::unexpected<std::string> failed(const spool::SpoolError& error, const Where& where);

// A reader that went away: a pipe's reading end closed.
bool reader_gone(int error);

// Runs a subcommand's work, then writes its output or reports its failure; gives the exit status.
int finish(std::string_view context, Kind kind, const std::function<Outcome()>& work);

// Where the spool of `perch` is, for what a failure on it says.
Where where(const Global& global, std::string_view perch, Kind kind);
// The root itself, for what a failure of the whole root (list, a follow of several) says.
Where root_where(const Global& global);

// --- Rendering.

std::string utc_time(std::int64_t unix_seconds);
// To the millisecond: "2026-12-21 00:40:12.345 UTC".
std::string utc_time(spool::UnixMillis t);
std::string human_duration(std::int64_t seconds);
std::optional<std::int64_t> seconds_since(std::int64_t then, std::int64_t now);
std::string human_duration_since(std::int64_t created, std::int64_t now);
std::string human_age(std::int64_t created, std::int64_t now);
// A time to come or gone, from `now`, as a person reads it: "in 30s", "2m ago", "now".
std::string human_from_now(spool::UnixMillis t, spool::UnixMillis now);
// A span of milliseconds: "250ms", "30s", "1m30s", "1.5s".
std::string human_millis(std::chrono::milliseconds d);

// Each line of `text`, indented by four, for the body of a listed message.
std::string indented(std::string_view text);
// "#ID  from SENDER  created TIME (SECONDS)" and its line feed, as peek heads a message.
std::string message_heading(const spool::PendingMessage& m);
// A message's headers, one "  header KEY=VALUE" line each.
std::string header_lines(std::span<const spool::Header> headers);
// A message's headers as one JSON object, keys in the order given.
std::string headers_json(std::span<const spool::Header> headers);
// The members every listed message's JSON object starts with, without braces:
// "id":…,"from_id":…,"body":…,"created_at":…
std::string message_members(const spool::PendingMessage& m);
// "3.1 4.2": tokens as the tool takes them.
std::string tokens_text(std::span<const spool::LeaseToken> tokens, std::string_view separator);
std::string tokens_json(std::span<const spool::LeaseToken> tokens);

// --- The command line's checks. Refused values never reach the library, so nothing is created
// for them. Each check_* is a CLI11 validator: empty when the text is good, else why not.

std::optional<std::int64_t> to_int64(std::string_view text);
std::string check_int64(std::string& text);
// A whole number of at least 1.
std::string check_limit(std::string& text);

// A duration in whole seconds: a whole number, seconds unless one unit follows it (s, m, h or d).
std::optional<std::int64_t> to_seconds(std::string_view text);
extern const char* const kDurationForm;
std::string check_duration(std::string& text);
// The same, not negative.
std::string check_age(std::string& text);

// A duration to the millisecond: as to_seconds, and ms as a unit too ("500ms").
std::optional<std::chrono::milliseconds> to_millis(std::string_view text);
extern const char* const kMillisForm;
// More than zero (a lease), or at least zero (a delay).
std::string check_lease_for(std::string& text);
std::string check_delay(std::string& text);

// A lease token as lease prints it: "ID.LEASE".
std::string check_token(std::string& text);
std::vector<spool::LeaseToken> to_tokens(const std::vector<std::string>& texts);

// What the library would refuse of a message's headers (check_send_options), said by the
// header: refused before the spool is opened, so that a refused send to a new perch makes no
// spool.
std::optional<std::string> header_fault(std::span<const spool::Header> headers);

// Those of `asked` not among `done`, each once, in the order asked: the ids a mark or a requeue
// left as they were.
std::vector<std::int64_t> left_over(const std::vector<std::int64_t>& asked,
                                    const std::vector<std::int64_t>& done);

std::string check_root(std::string& root);
std::string check_perch(std::string& perch);
void add_perch(CLI::App& command, std::string& perch);

// What runs a subcommand once the whole line is parsed; gives its exit status.
using Run = std::function<int()>;

}  // namespace tools
