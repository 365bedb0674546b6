// SPDX-License-Identifier: Apache-2.0
#include "tools/tool_common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <perch/common/perch_name.hpp>
#include <perch/common/spool_root.hpp>
#include "text/console.hpp"
#include "text/json.hpp"
#include "text/output.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"
#include "tools/lock_holder.hpp"

namespace tools {

using text::json_quote;
using text::LineFeeds;
using text::printable;
using text::write_all;

spool::SpoolOptions existing_spool() {
  spool::SpoolOptions options;
  options.create_missing = false;
  return options;
}

spool::SpoolOptions look_only() {
  spool::SpoolOptions options;
  options.read_only = true;
  return options;
}

void report(std::string_view context, std::string_view description) {
  // The context is escaped like the description, so the one real line feed is the last. The result
  // of the write is dropped because no other stream is left to report it on.
  const std::string line =
      fmt::format("perch-spool: {}: {}\n", printable(context, LineFeeds::escape),
                  printable(description, LineFeeds::escape));
  (void)write_all(STDERR_FILENO, line);
}

int usage_error(std::string_view message) {
  (void)write_all(STDERR_FILENO,
                  fmt::format("perch-spool: {}\nRun with --help for more information.\n",
                              printable(message, LineFeeds::escape)));
  return kExitUsage;
}

namespace {

// Each refused token with why, in the form the tool takes tokens: the library's own text names
// message and lease apart.
std::string refused_leases(const spool::LeaseRefused& refused) {
  std::string out = "lease refused, and nothing was changed:";
  // The first entry follows the colon after a space, later ones after a semicolon: "...: 3.1
  // REASON; 4.2 REASON".
  const char* separator = " ";
  for (const auto& entry : refused.refused) {
    fmt::format_to(std::back_inserter(out), "{}{} {}", separator,
                   spool::to_string(spool::LeaseToken{entry.id, entry.lease}), entry.reason);
    separator = "; ";
  }
  return out;
}

}  // namespace

// Goes from the special cases to the general one. The server's missing spool must be tested before
// the file's, since on a server where.file is empty and there would be no path to show.
std::string said(const spool::SpoolError& error, const Where& where) {
  if (error.is<spool::SpoolMissing>() && !where.server.empty()) {
    return fmt::format("no spool: perch {:?} has none on {} (only send creates one)", where.perch,
                       where.server);
  }
  if (const auto* missing = error.get_if<spool::SpoolMissing>()) {
    const auto file = text::path_text(missing->file);
    return fmt::format("no spool: {:?} does not exist (only send creates one)",
                       file ? *file : std::string("(a path UTF-8 cannot hold)"));
  }
  if (const auto* refused = error.get_if<spool::LeaseRefused>()) return refused_leases(*refused);
  // From here on the error is a busy one, and the text only grows after the library's own
  // description.
  if (!error.is_busy()) return error.describe();
  std::string out = error.describe();
  // A server's sessions hold no file lock this machine could name.
  if (!where.server.empty()) {
    return out +
           "; another session of the server held what this needed past a lock or statement "
           "timeout, or won a conflict with it";
  }
  // The wording follows the kind of the command, not the error: a writing command was waiting for
  // the write lock, a reading one for the spool to be readable at all.
  out += where.kind == Kind::writes
             ? fmt::format(
                   "; the spool's write lock was held by another connection for all of "
                   "the {} ms busy timeout",
                   where.busy_timeout.count())
             : fmt::format(
                   "; another connection kept the spool locked for all of the {} ms busy "
                   "timeout",
                   where.busy_timeout.count());
  // Looked up only now, after the timeout has passed, so the process found need not be the one
  // that was in the way; hence the "now" in the text. Without a holder the sentence is left out.
  if (const auto holder = write_lock_holder(where.file)) {
    out += fmt::format(" (process {} holds its write lock now)", *holder);
  }
  return out;
}

// Lets a subcommand return a library error directly as its Outcome, whose error type is the same
// string.
std::unexpected<std::string> failed(const spool::SpoolError& error, const Where& where) {
  return std::unexpected(said(error, where));
}

bool reader_gone(int error) { return error == EPIPE; }

// The work hands back its text instead of printing it, so standard output gets nothing from here
// until the work has succeeded. Each way out gives either kExitOk or kExitFailure.
int finish(std::string_view context, Kind kind, const std::function<Outcome()>& work) {
  // Declared outside the try block so that it outlives it; the assignment or the handler replaces
  // this empty output.
  Outcome outcome{Output{""}};
  try {
    outcome = work();
  } catch (const std::exception& e) {
    // ClockBeforeEpoch, and anything the platform throws (running out of memory).
    outcome = std::unexpected(std::string(e.what()));
  }
  if (!outcome) {
    report(context, outcome.error());
    return kExitFailure;
  }
  if (!write_all(STDOUT_FILENO, outcome->text)) {
    // Saved at once, because formatting and reporting may change errno before strerror needs it.
    const int error = errno;
    if (kind == Kind::reads && reader_gone(error)) return kExitOk;
    std::string line = fmt::format("cannot write to standard output: {}", std::strerror(error));
    // By now the work is complete and its change stands, though its output was lost; naming it
    // keeps a caller from running the command again.
    if (!outcome->done.empty()) line += "; " + outcome->done;
    report(context, line);
    return kExitFailure;
  }
  return kExitOk;
}

bool Global::on_server() const { return spool::is_server_uri(root); }

std::string Global::shown_root() const { return spool::redact_server_uri(root); }

// A filled server is what makes said choose the server's wording, so exactly one of file and
// server is set. In a directory the file is ROOT/PERCH/spool.db, and perch stays empty because the
// path already names it.
Where where(const Global& global, std::string_view perch, Kind kind) {
  if (global.on_server()) {
    return Where{
        .file = {}, .kind = kind, .server = global.shown_root(), .perch = std::string(perch)};
  }
  return Where{global.root_path() / text::utf8_path(perch) / "spool.db", kind};
}

// The kind keeps its default, reads, so a busy error on the root gets the reading command's
// wording. In a directory, file is the root itself and not a spool in it.
Where root_where(const Global& global) {
  if (global.on_server()) return Where{.file = {}, .server = global.shown_root()};
  return Where{global.root_path()};
}

// --- Rendering.

std::string utc_time(std::int64_t unix_seconds) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(unix_seconds);
  char text[64];
  // strftime gives 0 when the text does not fit and leaves the buffer's content unspecified, so
  // both failures are answered before the buffer is read.
  if (!text::utc_calendar(t, tm) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "not a representable time";
  }
  return text;
}

std::string utc_time(spool::UnixMillis t) {
  const std::int64_t ms = t.time_since_epoch().count();
  // Floored, so that a time before 1970 still shows its own second.
  const std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  // For -1 ms the seconds are 0 - 1 = -1 and the fraction is -1 + 1000 = 999, which shows as
  // 23:59:59.999 on the last day of 1969. Plain division would give second 0 and a fraction of -1.
  const std::int64_t fraction = ms - seconds * 1000;
  std::string whole = utc_time(seconds);
  // The text for an unrepresentable time lacks this ending and is passed on as it is. Otherwise
  // the four characters are cut off and set again after the milliseconds.
  if (!whole.ends_with(" UTC")) return whole;
  whole.resize(whole.size() - 4);
  return fmt::format("{}.{:03} UTC", whole, fraction);
}

// A duration in whole seconds as a person reads it: its two largest units, the smaller left out
// when it is zero ("45s", "3m12s", "2h", "3d4h").
std::string human_duration(std::int64_t seconds) {
  if (seconds < 0) return fmt::format("{}s", seconds);  // not asked for; shown plainly
  struct Unit {
    std::int64_t seconds;
    const char* name;
  };
  // Must stay in order from largest to smallest: the loop takes the first unit that fits and reads
  // its neighbour as the second one. Seconds have no neighbour, so the last return handles them.
  constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  for (std::size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].seconds) continue;
    // What is below the second unit is cut, not rounded: 7245 is 2 hours with 45 s over, which is
    // zero whole minutes, so it reads "2h". 11520 leaves 720 s, 12 minutes, and reads "3h12m".
    const std::int64_t rest = (seconds % kUnits[i].seconds) / kUnits[i + 1].seconds;
    std::string out = fmt::format("{}{}", seconds / kUnits[i].seconds, kUnits[i].name);
    if (rest != 0) out += fmt::format("{}{}", rest, kUnits[i + 1].name);
    return out;
  }
  return fmt::format("{}s", seconds);
}

// now - then, or nothing when a planted time makes it overflow.
std::optional<std::int64_t> seconds_since(std::int64_t then, std::int64_t now) {
  std::int64_t age = 0;
  // The builtin returns true when the exact difference does not fit, as with then at INT64_MIN and
  // now at 0, so no signed overflow takes place.
  if (__builtin_sub_overflow(now, then, &age)) return std::nullopt;
  return age;
}

// The age of a message created at `created`, at `now`, for a column: "future" for a writer whose
// clock is ahead of ours, "?" for a planted time too far from now.
std::string human_duration_since(std::int64_t created, std::int64_t now) {
  const auto age = seconds_since(created, now);
  if (!age) return "?";
  return *age < 0 ? "future" : human_duration(*age);
}

// How old a message created at `created` is at `now`, as a person reads it.
std::string human_age(std::int64_t created, std::int64_t now) {
  const auto age = seconds_since(created, now);
  if (!age) return "unknown";
  // A writer whose clock is ahead of ours; -age overflows only at INT64_MIN itself.
  if (*age < 0) {
    return *age == INT64_MIN ? "in the future" : human_duration(-*age) + " in the future";
  }
  return human_duration(*age) + " ago";
}

std::string human_millis(std::chrono::milliseconds d) {
  const std::int64_t ms = d.count();
  if (ms < 0) return fmt::format("{}ms", ms);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // Rounded, so that a lease of 30s read a moment after it began still reads 30s; below 10 s to
  // a tenth, so that 1500ms reads 1.5s.
  if (ms < 9'950) {
    // 1460 gives 1510 / 100 = 15 tenths, "1.5s"; 1960 gives 20 tenths, which drops the tenth and
    // reads "2s". From 9950 on the tenths would reach 100, so the limit hands over to whole
    // seconds there and 9950 reads "10s".
    const std::int64_t tenths = (ms + 50) / 100;
    if (tenths % 10 != 0) return fmt::format("{}.{}s", tenths / 10, tenths % 10);
    return human_duration(tenths / 10);
  }
  // 89600 gives 89 + 1 = 90 seconds, "1m30s". Rounding by the remainder avoids adding 500 first,
  // which could overflow for the largest values.
  return human_duration(ms / 1000 + (ms % 1000 >= 500 ? 1 : 0));
}

std::string human_from_now(spool::UnixMillis t, spool::UnixMillis now) {
  std::int64_t ms = 0;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), now.time_since_epoch().count(), &ms)) {
    return "at a time too far from now";
  }
  if (ms == 0) return "now";
  if (ms > 0) return "in " + human_millis(std::chrono::milliseconds(ms));
  // INT64_MIN has no positive counterpart, so it must be answered before the negation below.
  if (ms == INT64_MIN) return "long ago";
  return human_millis(std::chrono::milliseconds(-ms)) + " ago";
}

std::string indented(std::string_view text) {
  if (text.empty()) return "    (empty body)\n";
  std::string out;
  // The test is <= so that a text ending in a line feed still shows its empty last line: "a\n"
  // gives two lines. At start == size, substr gives an empty view.
  for (std::size_t start = 0; start <= text.size();) {
    // npos is the largest value of its type, so min turns "no more line feeds" into the end of the
    // text; start then passes the size and the loop ends.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "    " + printable(text.substr(start, end - start), LineFeeds::escape) + "\n";
    start = end + 1;
  }
  return out;
}

std::string message_heading(const spool::PendingMessage& m) {
  // The sender is escaped so that a line feed in it cannot split the heading.
  const std::string sender =
      m.from_id.empty() ? "(no sender)" : "from " + printable(m.from_id, LineFeeds::escape);
  return fmt::format("#{}  {}  created {} ({})\n", m.id, sender, utc_time(m.created_at),
                     m.created_at);
}

std::string header_lines(std::span<const spool::Header> headers) {
  std::string out;
  for (const auto& h : headers) {
    out += fmt::format("  header {}={}\n", printable(h.key, LineFeeds::escape),
                       printable(h.value, LineFeeds::escape));
  }
  return out;
}

std::string headers_json(std::span<const spool::Header> headers) {
  std::string out = "{";
  for (const auto& h : headers) {
    // The text starts as "{", so a size above one means that a member has been written and a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += json_quote(h.key) + ":" + json_quote(h.value);
  }
  return out + "}";
}

std::string message_members(const spool::PendingMessage& m) {
  return fmt::format("\"id\":{},\"from_id\":{},\"body\":{},\"created_at\":{}", m.id,
                     json_quote(m.from_id), json_quote(m.body), m.created_at);
}

std::string tokens_text(std::span<const spool::LeaseToken> tokens, std::string_view separator) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += separator;
    out += spool::to_string(t);
  }
  return out;
}

std::string tokens_json(std::span<const spool::LeaseToken> tokens) {
  std::string out = "[";
  for (const auto& t : tokens) {
    if (out.size() > 1) out += ',';
    out += '"' + spool::to_string(t) + '"';
  }
  return out + "]";
}

// --- The command line's checks.

// A whole decimal number that fits in 64 bits, or nothing. The command line's own integer
// parsing clamps what does not fit, which would mark or expire a message nobody named.
std::optional<std::int64_t> to_int64(std::string_view text) {
  std::int64_t value = 0;
  // from_chars takes a minus sign but no plus sign, and skips no blanks. It stops at the x of
  // "12x" without an error, so the test of end below is what refuses trailing text; a number too
  // large sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// CLI11 hands validators a string they may change; this one only judges it.
std::string check_int64(std::string& text) {
  if (!to_int64(text)) return fmt::format("{:?} is not a whole number in 64 bits", text);
  return {};
}

std::string check_limit(std::string& text) {
  // Unreadable, overflowing, zero and negative values all get the same answer.
  const auto value = to_int64(text);
  if (!value || *value < 1) return fmt::format("{:?} is not a whole number of at least 1", text);
  return {};
}

std::optional<std::int64_t> to_seconds(std::string_view text) {
  constexpr std::pair<char, std::int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t scale = 1;
  // At most one unit is removed, so "2hh" leaves "2h", which to_int64 refuses; a lone "h" leaves
  // nothing and is refused too. "15m" becomes 15 with scale 60, 900 seconds. Without a unit the
  // scale stays 1.
  for (const auto& [unit, unit_seconds] : kUnits) {
    if (text.ends_with(unit)) {
      scale = unit_seconds;
      text.remove_suffix(1);
      break;
    }
  }
  const auto number = to_int64(text);
  std::int64_t seconds = 0;
  // A number that fits may still overflow once scaled, such as the largest 64-bit value given in
  // days, so the product is checked as well.
  if (!number || __builtin_mul_overflow(*number, scale, &seconds)) return std::nullopt;
  return seconds;
}

const char* const kDurationForm =
    "a whole number of seconds, or one with a unit: s, m, h or d (90, 15m, 2h, 7d)";

std::string check_duration(std::string& text) {
  if (!to_seconds(text)) {
    return fmt::format("{:?} is not a duration that fits in 64 bits: give {}", text, kDurationForm);
  }
  return {};
}

// A negative age would reach into the future and delete every delivered message.
std::string check_age(std::string& text) {
  const auto value = to_seconds(text);
  // check_duration parses the same text, fails the same way and so supplies the refusal; its empty
  // answer cannot come back here.
  if (!value) return check_duration(text);
  if (*value < 0) return fmt::format("{:?} is negative", text);
  return {};
}

std::optional<std::chrono::milliseconds> to_millis(std::string_view text) {
  // Tested before to_seconds gets the text, which would take the final s as the unit, be left with
  // "500m" and refuse it.
  if (text.ends_with("ms")) {
    const auto number = to_int64(text.substr(0, text.size() - 2));
    if (!number) return std::nullopt;
    return std::chrono::milliseconds(*number);
  }
  const auto seconds = to_seconds(text);
  std::int64_t ms = 0;
  // The limit is tighter than in to_seconds, since seconds that fit may not fit as milliseconds.
  // "15m" gives 900 and then 900000.
  if (!seconds || __builtin_mul_overflow(*seconds, 1000, &ms)) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

const char* const kMillisForm =
    "a whole number of seconds, or one with a unit: ms, s, m, h or d (500ms, 90, 15m, 2h)";

namespace {

// Shared by check_lease_for and check_delay, which differ only in whether zero passes.
std::string check_millis(std::string& text, bool zero_allowed) {
  const auto value = to_millis(text);
  if (!value) {
    return fmt::format("{:?} is not a duration that fits in 64 bits of milliseconds: give {}", text,
                       kMillisForm);
  }
  if (value->count() < 0) return fmt::format("{:?} is negative", text);
  if (value->count() == 0 && !zero_allowed) return fmt::format("{:?} is not more than zero", text);
  return {};
}

}  // namespace

std::string check_lease_for(std::string& text) { return check_millis(text, false); }
std::string check_delay(std::string& text) { return check_millis(text, true); }

std::string check_token(std::string& text) {
  if (!spool::parse_lease_token(text)) {
    return fmt::format("{:?} is not a lease token: give ID.LEASE as lease prints it (3.1)", text);
  }
  return {};
}

// Each text must have passed check_token before: the parse result is dereferenced without a test.
// Order and repeats are kept.
std::vector<spool::LeaseToken> to_tokens(const std::vector<std::string>& texts) {
  std::vector<spool::LeaseToken> tokens;
  for (const auto& t : texts) tokens.push_back(*spool::parse_lease_token(t));
  return tokens;
}

// Puts the headers alone into otherwise default options and asks the library, so its rules are not
// copied here. Used by message_of, where the answer follows the line number.
std::optional<std::string> header_fault(std::span<const spool::Header> headers) {
  spool::SendOptions options;
  options.headers.assign(headers.begin(), headers.end());
  const auto checked = spool::check_send_options(options);
  if (checked) return std::nullopt;
  // Built from the two parts of the error, so that the text starts with the argument at fault;
  // other errors keep the library's full description.
  if (const auto* invalid = checked.error().get_if<spool::InvalidArgument>()) {
    return fmt::format("{} {}", invalid->argument, invalid->reason);
  }
  return checked.error().describe();
}

std::vector<std::int64_t> left_over(const std::vector<std::int64_t>& asked,
                                    const std::vector<std::int64_t>& done) {
  std::vector<std::int64_t> left;
  for (const std::int64_t id : asked) {
    // Asked {5, 7, 5, 9} with done {7} gives {5, 9}: the second 5 is already in left. Ids in done
    // that nobody asked for have no effect. Both searches are linear, so the cost grows with the
    // product of the list lengths.
    if (std::ranges::find(done, id) == done.end() && std::ranges::find(left, id) == left.end()) {
      left.push_back(id);
    }
  }
  return left;
}

// The engine takes paths as UTF-8 only; refusing here keeps a bad root from being half created.
// An empty root would be the working directory, where no reader looks (an unset variable).
std::string check_root(std::string& root) {
  if (root.empty()) return "the spool root is empty";
  if (const auto at = text::utf8::first_invalid(root)) {
    return fmt::format("the spool root is not valid UTF-8 (byte {})", *at);
  }
  return {};
}

std::string check_perch(std::string& perch) {
  // Comes before the name rules so that the refusal can say at which byte the text breaks.
  if (const auto at = text::utf8::first_invalid(perch)) {
    return fmt::format("invalid perch name: not valid UTF-8 (byte {})", *at);
  }
  if (auto ok = spool::check_perch_name(perch); !ok) return ok.error().describe();
  return {};
}

// CLI11 keeps a reference to perch and fills it while parsing, so the string must outlive the
// parse. The validator runs then as well, and a bad name ends the command line before a subcommand
// starts its work.
void add_perch(CLI::App& command, std::string& perch) {
  command.add_option("PERCH", perch, "The perch whose spool to use (one plain name)")
      ->required()
      ->check(CLI::Validator(check_perch, "PERCH", "perch name"));
}

}  // namespace tools
