// SPDX-License-Identifier: Apache-2.0
// perch-spool: the operator's look into a perch's mailbox, and a plain client of the spool for
// scripts. Every subcommand works through the library; nothing here touches the database itself.
// count, peek, list and stats open read-only: they change nothing (files: Spool::open's comment).
//
// Only send creates a spool; every other subcommand refuses a missing one, so a mistyped perch
// name leaves nothing behind.
//
// Exit status: 0 on success, 2 for a command line that is refused (nothing is opened or created
// then), 1 for a spool error, whose description goes to standard error as one line. A subcommand
// that only reads ends quietly with 0 when its reader goes away (`peek | head -1`).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include <perch/common/clock.hpp>
#include <perch/common/delivery.hpp>
#include <perch/common/perch_name.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/spool_options.hpp>
#include <perch/version.hpp>
#include "text/console.hpp"
#include "text/json.hpp"
#include "text/output.hpp"
#include "text/path_text.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"
#include "tools/follow_stop.hpp"
#include "tools/lock_holder.hpp"

namespace {

namespace spool = common::spool;
using text::json_quote;
using text::LineFeeds;
using text::printable;
using text::write_all;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What gives the spool root when --root does not; empty counts as unset.
constexpr const char* kRootVariable = "PERCH_SPOOL_ROOT";

// The options of the whole tool, which every subcommand reads.
struct Global {
  std::string root;  // UTF-8, checked
  bool json = false;

  std::filesystem::path root_path() const { return text::utf8_path(root); }
};

// Every subcommand but send opens an existing spool only.
const spool::SpoolOptions kExisting{.create_missing = false};
const spool::SpoolOptions kLook{.read_only = true};

// --- Output that must not be lost silently.

// One line on standard error: whatever the description holds, it cannot break the line.
void report(std::string_view context, std::string_view description) {
  const std::string line =
      fmt::format("perch-spool: {}: {}\n", printable(context, LineFeeds::escape),
                  printable(description, LineFeeds::escape));
  (void)write_all(STDERR_FILENO, line);
}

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
  std::filesystem::path file;  // the spool file
  Kind kind = Kind::reads;
  std::chrono::milliseconds busy_timeout = spool::SpoolOptions{}.busy_timeout;
};

// The library's description of `error`, with what a person needs to act on it: a missing spool
// says that only send makes one, and a busy spool how long it was tried and, where the system can
// tell, who holds its write lock.
std::string said(const spool::SpoolError& error, const Where& where) {
  if (const auto* missing = error.get_if<spool::SpoolMissing>()) {
    const auto file = text::path_text(missing->file);
    return fmt::format("no spool: {:?} does not exist (only send creates one)",
                       file ? *file : std::string("(a path UTF-8 cannot hold)"));
  }
  if (!error.is_busy()) return error.describe();
  std::string out = error.describe();
  out += where.kind == Kind::writes
             ? fmt::format(
                   "; the spool's write lock was held by another connection for all of "
                   "the {} ms busy timeout",
                   where.busy_timeout.count())
             : fmt::format(
                   "; another connection kept the spool locked for all of the {} ms busy "
                   "timeout",
                   where.busy_timeout.count());
  if (const auto holder = tools::write_lock_holder(where.file)) {
    out += fmt::format(" (process {} holds its write lock now)", *holder);
  }
  return out;
}

std::unexpected<std::string> failed(const spool::SpoolError& error, const Where& where) {
  return std::unexpected(said(error, where));
}

// A reader that went away: a pipe's reading end closed.
bool reader_gone(int error) { return error == EPIPE; }

// Runs a subcommand's work, then writes its output or reports its failure; gives the exit status.
int finish(std::string_view context, Kind kind, const std::function<Outcome()>& work) {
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
    const int error = errno;
    if (kind == Kind::reads && reader_gone(error)) return kExitOk;
    std::string line = fmt::format("cannot write to standard output: {}", std::strerror(error));
    if (!outcome->done.empty()) line += "; " + outcome->done;
    report(context, line);
    return kExitFailure;
  }
  return kExitOk;
}

// --- Rendering shared by the subcommands.

std::string utc_time(std::int64_t unix_seconds) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(unix_seconds);
  char text[64];
  if (!text::utc_calendar(t, tm) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "not a representable time";
  }
  return text;
}

// A size as a person reads it: bytes below 1 KiB, otherwise one decimal in the largest binary
// unit that keeps the number below 1024 ("27.2 MiB").
std::string human_size(std::uintmax_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  auto value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Rounded to one decimal, 1023.97 would read 1024.0: that is the next unit's 1.0.
  while (unit + 1 < std::size(kUnits) && value >= 1023.95) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// A duration in whole seconds as a person reads it: its two largest units, the smaller left out
// when it is zero ("45s", "3m12s", "2h", "3d4h").
std::string human_duration(std::int64_t seconds) {
  if (seconds < 0) return fmt::format("{}s", seconds);  // not asked for; shown plainly
  struct Unit {
    std::int64_t seconds;
    const char* name;
  };
  constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  for (std::size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].seconds) continue;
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

// --- The command line's checks. Refused values never reach the library, so nothing is created
// for them.

// A whole decimal number that fits in 64 bits, or nothing. The command line's own integer
// parsing clamps what does not fit, which would mark or expire a message nobody named.
std::optional<std::int64_t> to_int64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string check_int64(std::string& text) {
  if (!to_int64(text)) return fmt::format("{:?} is not a whole number in 64 bits", text);
  return {};
}

// A duration in whole seconds: a whole number, seconds unless one unit follows it (s, m, h or d:
// "90", "90s", "15m", "2h", "7d"); nothing when it is none or does not fit in 64 bits.
std::optional<std::int64_t> to_seconds(std::string_view text) {
  constexpr std::pair<char, std::int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t scale = 1;
  for (const auto& [unit, unit_seconds] : kUnits) {
    if (text.ends_with(unit)) {
      scale = unit_seconds;
      text.remove_suffix(1);
      break;
    }
  }
  const auto number = to_int64(text);
  std::int64_t seconds = 0;
  if (!number || __builtin_mul_overflow(*number, scale, &seconds)) return std::nullopt;
  return seconds;
}

constexpr const char* kDurationForm =
    "a whole number of seconds, or one with a unit: s, m, h or d (90, 15m, 2h, 7d)";

std::string check_duration(std::string& text) {
  if (!to_seconds(text)) {
    return fmt::format("{:?} is not a duration that fits in 64 bits: give {}", text, kDurationForm);
  }
  return {};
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
  if (const auto at = text::utf8::first_invalid(perch)) {
    return fmt::format("invalid perch name: not valid UTF-8 (byte {})", *at);
  }
  if (auto ok = spool::check_perch_name(perch); !ok) return ok.error().describe();
  return {};
}

// Where the spool of `perch` is, for what a failure on it says.
Where where(const Global& global, std::string_view perch, Kind kind) {
  return Where{global.root_path() / text::utf8_path(perch) / "spool.db", kind};
}

void add_perch(CLI::App& command, std::string& perch) {
  command.add_option("PERCH", perch, "The perch whose spool to use (one plain name)")
      ->required()
      ->check(CLI::Validator(check_perch, "PERCH", "perch name"));
}

// --- The subcommands. Each adds its own options to its part of the command line and gives back
// what runs it once the whole line is parsed; it renders its own output.

using Run = std::function<int()>;

// A perch's pending count, as count and list show it.
std::string pending_line(std::string_view perch, std::int64_t pending, bool json) {
  if (json) return fmt::format("{{\"perch\":{},\"pending\":{}}}\n", json_quote(perch), pending);
  return fmt::format("{}: {} pending\n", printable(perch, LineFeeds::escape), pending);
}

Run count_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  return [&global, perch]() -> int {
    return finish("count " + *perch, Kind::reads, [&]() -> Outcome {
      const Where at = where(global, *perch, Kind::reads);
      auto opened = spool::Spool::open(*perch, global.root_path(), kLook);
      if (!opened) return failed(opened.error(), at);
      auto pending = opened->pending_count();
      if (!pending) return failed(pending.error(), at);
      return Output{pending_line(*perch, *pending, global.json)};
    });
  };
}

// Each line of `text`, indented, for the body of a listed message.
std::string indented(std::string_view text) {
  if (text.empty()) return "    (empty body)\n";
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "    " + printable(text.substr(start, end - start), LineFeeds::escape) + "\n";
    start = end + 1;
  }
  return out;
}

// A message as one JSON object on its line, as peek lists it; a drain adds its text form.
std::string message_json(const spool::PendingMessage& m, bool with_text) {
  std::string out = fmt::format("{{\"id\":{},\"from_id\":{},\"body\":{},\"created_at\":{}", m.id,
                                json_quote(m.from_id), json_quote(m.body), m.created_at);
  if (with_text) out += ",\"text\":" + json_quote(spool::text_form(m.from_id, m.body));
  return out + "}\n";
}

std::string peek_entry(const spool::PendingMessage& m, bool json) {
  if (json) return message_json(m, false);
  const std::string sender =
      m.from_id.empty() ? "(no sender)" : "from " + printable(m.from_id, LineFeeds::escape);
  return fmt::format("#{}  {}  created {} ({})\n", m.id, sender, utc_time(m.created_at),
                     m.created_at) +
         indented(m.body);
}

Run peek_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  return [&global, perch]() -> int {
    return finish("peek " + *perch, Kind::reads, [&]() -> Outcome {
      const Where at = where(global, *perch, Kind::reads);
      auto opened = spool::Spool::open(*perch, global.root_path(), kLook);
      if (!opened) return failed(opened.error(), at);
      auto messages = opened->peek_all();
      if (!messages) return failed(messages.error(), at);
      // A listing ends quietly where the engine stops reading, so a damaged file would look
      // like an empty mailbox. The count reads every row and does report it; it changes nothing.
      if (auto count = opened->pending_count(); !count) return failed(count.error(), at);
      std::string out;
      for (const auto& m : *messages) out += peek_entry(m, global.json);
      if (!global.json && messages->empty()) out = "nothing pending\n";
      return Output{out};
    });
  };
}

struct DrainOptions {
  std::string perch;
  bool all = false;
  bool follow = false;
  std::string limit;  // checked by check_limit as it is parsed; empty: none given
};

std::size_t limit_of(const DrainOptions& o) {
  return o.limit.empty() ? 0 : static_cast<std::size_t>(*to_int64(o.limit));
}

// How a drained message is shown: as the JSON object peek shows, with its text form, or its text
// form under a heading.
std::string drained_entry(const spool::PendingMessage& m, std::size_t index, std::size_t count,
                          bool json) {
  if (json) return message_json(m, true);
  return fmt::format("--- message {} of {} ---\n{}\n", index + 1, count,
                     printable(spool::text_form(m.from_id, m.body), LineFeeds::keep));
}

// A followed message under a heading that counts from the start of the follow.
std::string followed_entry(const spool::PendingMessage& m, std::size_t number, bool json) {
  if (json) return message_json(m, true);
  return fmt::format("--- message {} ---\n{}\n", number,
                     printable(spool::text_form(m.from_id, m.body), LineFeeds::keep));
}

// What a take that failed leaves of the `written` messages it wrote: with an unknown outcome of
// its commit, the engine settles whether their marks hold when it next recovers its log; after any
// other failure nothing was committed.
std::string take_failure(const spool::SpoolError& error, const Where& at, std::size_t written) {
  if (written == 0) return said(error, at);
  if (error.is<spool::OutcomeUnknown>()) {
    return fmt::format(
        "{}; the {} message(s) written may or may not stay marked delivered (the "
        "engine settles it when it next recovers the spool's log), so they may "
        "be handed out again",
        said(error, at), written);
  }
  return fmt::format("{}; the {} message(s) written are not marked delivered and stay pending",
                     said(error, at), written);
}

// How many messages one take of a follow hands out: a signal is answered after at most this many.
constexpr std::size_t kFollowBatch = 64;

// drain --follow: take what is pending, wait for more, take again. Each message is marked
// delivered only by the commit of a take whose handler wrote it whole (as drain), so whatever
// ends the follow (a signal, a closed output, kill -9) leaves nothing marked that was not
// written. Ends with 0 on SIGINT, SIGTERM, SIGHUP or SIGQUIT (on Windows the console's Ctrl+C,
// Ctrl+Break, close, logoff or shutdown) and once `limit` messages are written (0: none), 1 on a
// closed output or a spool error.
int follow(const std::string& context, const std::string& perch, std::size_t limit,
           const Global& global) {
  const Where at = where(global, perch, Kind::writes);
  std::size_t written = 0;
  std::size_t written_before = 0;  // by the takes before the one in progress
  int write_error = 0;
  const auto write_one = [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
    if (!write_all(STDOUT_FILENO, followed_entry(m, written + 1, global.json))) {
      write_error = errno;
      return false;
    }
    ++written;
    return true;
  };
  const auto closed_output = [&](int error) {
    report(context, fmt::format("cannot write to standard output: {}; {} message(s) written and "
                                "marked delivered",
                                std::strerror(error), written));
    return kExitFailure;
  };
  try {
    auto stop = tools::FollowStop::open();
    if (!stop) {
      report(context, stop.error());
      return kExitFailure;
    }
    auto opened = spool::Spool::open(perch, global.root_path(), kExisting);
    if (!opened) {
      report(context, said(opened.error(), at));
      return kExitFailure;
    }
    for (;;) {
      switch (stop->reason()) {
        case tools::FollowStop::Reason::signal:
          return kExitOk;
        case tools::FollowStop::Reason::output_closed:
          return closed_output(EPIPE);
        case tools::FollowStop::Reason::none:
          break;
      }
      const std::size_t batch = limit == 0 ? kFollowBatch : std::min(kFollowBatch, limit - written);
      written_before = written;
      auto taken = opened->take(batch, write_one);
      if (!taken) {
        std::string line = take_failure(taken.error(), at, written - written_before);
        if (written_before > 0) {
          line +=
              fmt::format("; {} message(s) written and marked delivered before", written_before);
        }
        report(context, line);
        return kExitFailure;
      }
      if (write_error != 0) return closed_output(write_error);
      if (limit != 0 && written == limit) return kExitOk;
      // A full batch may have more behind it; look again before waiting.
      if (taken->selected == batch) continue;
      if (auto waited = stop->wait(*opened); !waited) {
        report(context, said(waited.error(), at));
        return kExitFailure;
      }
    }
  } catch (const std::exception& e) {
    report(context, fmt::format("{}; {} message(s) written", e.what(), written));
    return kExitFailure;
  }
}

// At least 1, and a whole number that fits.
std::string check_limit(std::string& text) {
  const auto value = to_int64(text);
  if (!value || *value < 1) return fmt::format("{:?} is not a whole number of at least 1", text);
  return {};
}

// Each message is written inside the take and marked delivered only once all of it has been
// written, so a closed pipe, a full disk or a file-size limit leaves what was not written
// pending. write(2) keeps nothing of ours in a buffer once it has returned.
Run drain_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<DrainOptions>();
  add_perch(command, o->perch);
  CLI::Option* all = command.add_flag("--all", o->all, "Take every pending message, oldest first");
  command
      .add_option("--limit", o->limit,
                  "Take at most N pending messages, oldest first; with --follow, end once N "
                  "are written")
      ->check(CLI::Validator(check_limit, "N", "limit"))
      ->excludes(all);
  command.add_flag("--follow", o->follow,
                   "Keep taking messages as they arrive, until SIGINT, SIGTERM, SIGHUP or SIGQUIT "
                   "(on Windows Ctrl+C, Ctrl+Break or the console closing), until standard "
                   "output is closed, or until --limit messages are written");
  command.footer(
      "A message counts as handed out, and is marked delivered, once all of it is written to "
      "standard output: into a pipe's buffer or a file, whether or not anything reads it from "
      "there. A write that fails leaves that message and those after it pending. With --json "
      "each message is one object on its line: id, from_id, body, created_at, and text (the "
      "body, or the reply envelope when from_id is not empty).");
  return [&global, o]() -> int {
    const std::string context = "drain " + o->perch;
    if (o->follow) return follow(context, o->perch, limit_of(*o), global);
    const Where at = where(global, o->perch, Kind::writes);
    std::size_t written = 0;
    int write_error = 0;
    const auto write_one = [&](const spool::PendingMessage& m, std::size_t index,
                               std::size_t count) {
      if (!write_all(STDOUT_FILENO, drained_entry(m, index, count, global.json))) {
        write_error = errno;
        return false;
      }
      ++written;
      return true;
    };
    const std::size_t limit = o->all ? spool::kTakeAll : std::max<std::size_t>(limit_of(*o), 1);
    std::expected<spool::Taken, std::string> taken;
    try {
      auto opened = spool::Spool::open(o->perch, global.root_path(), kExisting);
      auto result = opened ? opened->take(limit, write_one)
                           : std::expected<spool::Taken, spool::SpoolError>(
                                 std::unexpected(std::move(opened).error()));
      if (result) {
        taken = *result;
      } else {
        taken = std::unexpected(take_failure(result.error(), at, written));
      }
    } catch (const std::exception& e) {
      // ClockBeforeEpoch, before anything is written; or running out of memory, after the take
      // committed what was written until then.
      report(context, written == 0 ? std::string(e.what())
                                   : fmt::format("{}; {} message(s) written", e.what(), written));
      return kExitFailure;
    }
    if (!taken) {
      report(context, taken.error());
      return kExitFailure;
    }
    if (write_error != 0) {
      report(context, fmt::format("cannot write to standard output: {}; {} message(s) written "
                                  "and marked delivered, {} left pending",
                                  std::strerror(write_error), taken->marked,
                                  taken->selected - taken->marked));
      return kExitFailure;
    }
    if (taken->selected == 0 && !global.json) {
      return finish(context, Kind::writes, [] { return Outcome{"nothing pending\n"}; });
    }
    return kExitOk;
  };
}

struct MarkOptions {
  std::string perch;
  std::vector<std::string> ids;  // checked by check_int64 as they are parsed
};

Run mark_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<MarkOptions>();
  add_perch(command, o->perch);
  command.add_option("ID", o->ids, "Message ids to mark")
      ->required()
      ->check(CLI::Validator(check_int64, "INT", "id"));
  command.footer(
      "The ids not yet delivered are marked, all of them or none; the output says how many were "
      "marked and which ids were not pending (delivered already, or not there: never sent, "
      "expired and deleted, or pruned).");
  return [&global, o]() -> int {
    return finish("mark " + o->perch, Kind::writes, [&]() -> Outcome {
      const Where at = where(global, o->perch, Kind::writes);
      std::vector<std::int64_t> ids;
      for (const auto& id : o->ids) ids.push_back(*to_int64(id));
      auto opened = spool::Spool::open(o->perch, global.root_path(), kExisting);
      if (!opened) return failed(opened.error(), at);
      auto marked = opened->mark_pending(ids);
      if (!marked) return failed(marked.error(), at);
      // What was asked for and is not among the marked, each once, in the order given.
      std::vector<std::int64_t> not_pending;
      for (const std::int64_t id : ids) {
        if (std::ranges::find(*marked, id) == marked->end() &&
            std::ranges::find(not_pending, id) == not_pending.end()) {
          not_pending.push_back(id);
        }
      }
      const std::string done = fmt::format("{} message(s) marked delivered", marked->size());
      if (global.json) {
        return Output{fmt::format("{{\"marked\":[{}],\"not_pending\":[{}]}}\n",
                                  fmt::join(*marked, ","), fmt::join(not_pending, ",")),
                      done};
      }
      std::string text = fmt::format("marked {} message(s) delivered", marked->size());
      if (!marked->empty()) text += fmt::format(": {}", fmt::join(*marked, " "));
      text += "\n";
      if (!not_pending.empty()) {
        text += fmt::format("not pending: {}\n", fmt::join(not_pending, " "));
      }
      return Output{text, done};
    });
  };
}

struct SendOptions {
  std::string perch;
  std::string from;
  std::string ttl = "0";  // checked by check_duration as it is parsed
  std::optional<std::string> body;
};

std::expected<std::string, std::string> read_standard_input() {
  std::string body;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          fmt::format("cannot read the body from standard input: {}", std::strerror(errno)));
    }
    if (n == 0) return body;
    body.append(buffer, static_cast<std::size_t>(n));
  }
}

Run send_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<SendOptions>();
  add_perch(command, o->perch);
  command.add_option("--from", o->from, "The sender's id (empty: no one to reply to)")->required();
  command
      .add_option("--ttl", o->ttl,
                  std::string("How long until the message expires: ") + kDurationForm +
                      "; 0 or less: never (the default)")
      ->check(CLI::Validator(check_duration, "DURATION", "ttl"));
  command.add_option("BODY", o->body,
                     "The message text; read from standard input when absent or `-`");
  return [&global, o]() -> int {
    return finish("send " + o->perch, Kind::writes, [&]() -> Outcome {
      std::string body;
      if (o->body && *o->body != "-") {
        body = *o->body;
      } else {
        auto read = read_standard_input();
        if (!read) return std::unexpected(read.error());
        body = std::move(*read);
      }
      auto id =
          spool::send_message(o->perch, global.root_path(), o->from, body, *to_seconds(o->ttl));
      if (!id) return failed(id.error(), where(global, o->perch, Kind::writes));
      // Said when the id cannot be written, so that a script does not send it again.
      const std::string done = fmt::format("the message was stored, as message {}", *id);
      if (global.json) return Output{fmt::format("{{\"id\":{}}}\n", *id), done};
      return Output{
          fmt::format("sent message {} to {}\n", *id, printable(o->perch, LineFeeds::escape)),
          done};
    });
  };
}

// A spool's figures as one JSON object on its line: exact numbers, for stats and list.
std::string stats_json(std::string_view perch, const spool::SpoolStats& s, std::int64_t now) {
  const auto created = s.oldest_pending_created_at;
  const auto age = created ? seconds_since(*created, now) : std::nullopt;
  const auto or_null = [](std::optional<std::int64_t> v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  return fmt::format(
      "{{\"perch\":{},\"pending\":{},\"delivered\":{},\"expired\":{},"
      "\"oldest_pending_created_at\":{},\"oldest_pending_age\":{},\"file_bytes\":{},"
      "\"wal_bytes\":{}}}\n",
      json_quote(perch), s.pending, s.delivered, s.expired, or_null(created), or_null(age),
      s.file_bytes, s.wal_bytes);
}

// Why the spool file at `file` cannot be listed, when even a look at it fails: such a perch gets
// its own line rather than none. What is there but is no spool file the open itself refuses.
std::optional<std::string> unexaminable(const std::filesystem::path& file) {
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  if (!ec) return std::nullopt;
  return fmt::format("cannot look at {:?}: {}", text::path_text(file).value_or("the spool file"),
                     ec.message());
}

// One row of list's table: the figures right-aligned, the perch last, so that a name of any
// width leaves the columns straight.
struct ListRow {
  std::string pending, oldest, size, perch;
};

std::string list_table(const std::vector<ListRow>& rows) {
  ListRow widths_of{"PENDING", "OLDEST", "SIZE", "PERCH"};
  std::size_t w_pending = widths_of.pending.size(), w_oldest = widths_of.oldest.size(),
              w_size = widths_of.size.size();
  for (const ListRow& r : rows) {
    w_pending = std::max(w_pending, r.pending.size());
    w_oldest = std::max(w_oldest, r.oldest.size());
    w_size = std::max(w_size, r.size.size());
  }
  std::string out;
  const auto line = [&](const ListRow& r) {
    out += fmt::format("{:>{}}  {:>{}}  {:>{}}  {}\n", r.pending, w_pending, r.oldest, w_oldest,
                       r.size, w_size, r.perch);
  };
  line(widths_of);
  for (const ListRow& r : rows) line(r);
  return out;
}

// Every perch under the root with its pending count, the age of its oldest pending message and
// its size, each through a read-only Spool. A perch whose spool cannot be read is reported on its
// own line and makes the exit status 1; the others are still listed.
Run list_command(CLI::App& command, const Global& global) {
  command.footer(
      "Columns: PENDING, the messages waiting; OLDEST, the age of the oldest of them; SIZE, the "
      "spool file with its write-ahead log; PERCH. With --json each perch is one object on its "
      "line, as stats --json gives it, with exact numbers.");
  return [&global]() -> int {
    std::vector<std::string> perches;
    const int listed = finish("list", Kind::reads, [&]() -> Outcome {
      auto found = spool::list_perches(global.root_path());
      if (!found) return failed(found.error(), Where{global.root_path()});
      perches = std::move(*found);
      return Output{""};
    });
    if (listed != kExitOk) return listed;
    std::string out;
    std::vector<ListRow> rows;
    std::vector<std::pair<std::string, std::string>> faults;
    for (const std::string& perch : perches) {
      const Where at = where(global, perch, Kind::reads);
      if (auto why = unexaminable(at.file)) {
        faults.emplace_back(perch, std::move(*why));
        continue;
      }
      auto opened = spool::Spool::open(perch, global.root_path(), kLook);
      const std::int64_t now = spool::now_secs();
      auto stats = opened ? opened->stats(now)
                          : std::expected<spool::SpoolStats, spool::SpoolError>(
                                std::unexpected(std::move(opened).error()));
      if (!stats) {
        faults.emplace_back(perch, said(stats.error(), at));
        continue;
      }
      if (global.json) {
        out += stats_json(perch, *stats, now);
        continue;
      }
      const auto created = stats->oldest_pending_created_at;
      rows.push_back({std::to_string(stats->pending),
                      created ? human_duration_since(*created, now) : std::string("-"),
                      human_size(stats->file_bytes + stats->wal_bytes),
                      printable(perch, LineFeeds::escape)});
    }
    if (!global.json) out = perches.empty() ? "no spools\n" : list_table(rows);
    const int written = finish("list", Kind::reads, [&] { return Outcome{out}; });
    for (const auto& [perch, description] : faults) report("list " + perch, description);
    return faults.empty() ? written : kExitFailure;
  };
}

std::string stats_text(std::string_view perch, const spool::SpoolStats& s, std::int64_t now,
                       bool json) {
  if (json) return stats_json(perch, s, now);
  const auto created = s.oldest_pending_created_at;
  std::string oldest = "none pending";
  if (created) {
    oldest =
        fmt::format("created {} ({}), {}", utc_time(*created), *created, human_age(*created, now));
  }
  return fmt::format(
      "{}: {} pending, {} delivered, {} expired (not yet purged)\n"
      "oldest pending: {}\n"
      "file: {}, write-ahead log {}\n",
      printable(perch, LineFeeds::escape), s.pending, s.delivered, s.expired, oldest,
      human_size(s.file_bytes), human_size(s.wal_bytes));
}

Run stats_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  return [&global, perch]() -> int {
    return finish("stats " + *perch, Kind::reads, [&]() -> Outcome {
      const Where at = where(global, *perch, Kind::reads);
      auto opened = spool::Spool::open(*perch, global.root_path(), kLook);
      if (!opened) return failed(opened.error(), at);
      const std::int64_t now = spool::now_secs();
      auto stats = opened->stats(now);
      if (!stats) return failed(stats.error(), at);
      return Output{stats_text(*perch, *stats, now, global.json)};
    });
  };
}

// A duration, not negative: a negative age would reach into the future and delete every
// delivered message.
std::string check_age(std::string& text) {
  const auto value = to_seconds(text);
  if (!value) return check_duration(text);
  if (*value < 0) return fmt::format("{:?} is negative", text);
  return {};
}

struct PruneOptions {
  std::string perch;
  std::string older_than;  // checked by check_age as it is parsed
};

Run prune_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<PruneOptions>();
  add_perch(command, o->perch);
  command
      .add_option("--older-than", o->older_than,
                  std::string("Delete the delivered messages created more than this long ago: ") +
                      kDurationForm)
      ->required()
      ->check(CLI::Validator(check_age, "DURATION", "age"));
  return [&global, o]() -> int {
    return finish("prune " + o->perch, Kind::writes, [&]() -> Outcome {
      const Where at = where(global, o->perch, Kind::writes);
      auto opened = spool::Spool::open(o->perch, global.root_path(), kExisting);
      if (!opened) return failed(opened.error(), at);
      // Both are at least 0, so the difference cannot overflow.
      auto pruned = opened->prune_delivered(spool::now_secs() - *to_seconds(o->older_than));
      if (!pruned) return failed(pruned.error(), at);
      const std::string done = fmt::format("{} delivered message(s) pruned", *pruned);
      if (global.json) {
        return Output{
            fmt::format("{{\"perch\":{},\"pruned\":{}}}\n", json_quote(o->perch), *pruned), done};
      }
      return Output{fmt::format("pruned {} delivered message(s) from {}\n", *pruned,
                                printable(o->perch, LineFeeds::escape)),
                    done};
    });
  };
}

struct Subcommand {
  const char* name;
  const char* description;
  Run (*setup)(CLI::App& command, const Global& global);
};

constexpr Subcommand kSubcommands[] = {
    {"count", "Print how many messages are pending", count_command},
    {"peek", "List the pending messages (id, sender, body, creation time) without taking any",
     peek_command},
    {"drain",
     "Take the oldest pending message (or --limit N, --all) and mark it delivered; "
     "prints its text",
     drain_command},
    {"mark", "Mark the given pending message ids delivered, all or none", mark_command},
    {"send", "Write one message into the perch's spool", send_command},
    {"list", "List the perches under the root: pending count, oldest pending age, size",
     list_command},
    {"stats", "Show a spool's counts, its oldest pending message's age and its file sizes",
     stats_command},
    {"prune", "Delete the delivered messages created more than --older-than DURATION ago",
     prune_command},
};

// A subcommand's help also lists the tool's own options, which may follow the subcommand too.
class ToolFormatter : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App* app) const override {
    std::string out;
    if (const CLI::App* parent = app->get_parent(); parent != nullptr) {
      out = make_group(
          fmt::format("Options of {} (before or after the subcommand)", parent->get_name()), false,
          parent->get_options(
              [](const CLI::Option* option) { return option->get_name() != "--help"; }));
    }
    // The subcommand's own footer, if any, as a paragraph of its own.
    const std::string footer = CLI::Formatter::make_footer(app);
    return footer.empty() ? out : out + "\n" + footer;
  }
};

std::string subcommand_names() {
  std::string names;
  for (const Subcommand& s : kSubcommands) {
    names += names.empty() ? s.name : fmt::format(", {}", s.name);
  }
  return names;
}

// A refused command line: one line naming the fault, shown as every other error is.
int usage_error(std::string_view message) {
  (void)write_all(STDERR_FILENO,
                  fmt::format("perch-spool: {}\nRun with --help for more information.\n",
                              printable(message, LineFeeds::escape)));
  return kExitUsage;
}

// What the command line leaves wrong that the parser accepted: no subcommand or an unknown one,
// stray arguments, no root.
std::string leftover_fault(const CLI::App& app, bool subcommand_given) {
  const std::vector<std::string> extras = app.remaining();
  if (!subcommand_given) {
    if (extras.empty()) {
      return fmt::format("a subcommand is missing: one of {}", subcommand_names());
    }
    if (!extras.front().starts_with('-')) {
      return fmt::format("unknown subcommand {:?}: one of {}", extras.front(), subcommand_names());
    }
  }
  if (!extras.empty()) return fmt::format("unexpected argument(s): {}", fmt::join(extras, " "));
  if (app.get_option("--root")->count() == 0) {
    return fmt::format("the spool root is missing: give --root DIR or set {}", kRootVariable);
  }
  return {};
}

}  // namespace

// What can escape is CLI11's error for a badly declared option (the tool's tests would fail) and
// running out of memory before anything is opened; either ends the process, as it should.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // A closed standard output and a file-size limit must come back as write errors (EPIPE,
  // EFBIG) that a drain stops at and reports, not kill us in the middle of it.
  text::ignore_write_signals();
  text::Console console(argc, argv);

  Global global;
  CLI::App app{
      "Look into and work a perch's message spool: ROOT/PERCH/spool.db.\n"
      "count, peek, list and stats only read; send creates the spool when missing; every\n"
      "other subcommand works on an existing spool only."};
  app.name("perch-spool");
  app.formatter(std::make_shared<ToolFormatter>());
  app.set_version_flag("--version", "perch-spool " PERCH_CORE_VERSION,
                       "Print the version and exit");
  // Checked after parsing, so that a missing or unknown subcommand is what gets named.
  app.require_subcommand(0, 1);
  app.fallthrough();
  CLI::Option* root =
      app.add_option("--root", global.root,
                     "The spool root: the directory holding one folder per perch; required, "
                     "unless " +
                         std::string(kRootVariable) + " gives it")
          ->check(CLI::Validator(check_root, "DIR", "spool root"));
  app.add_flag("--json", global.json, "Machine-readable output, one JSON value per line");

  std::vector<std::pair<const CLI::App*, Run>> runs;
  for (const Subcommand& s : kSubcommands) {
    CLI::App* command = app.add_subcommand(s.name, s.description);
    runs.emplace_back(command, s.setup(*command, global));
  }
  // Set after the subcommands are made, so they do not inherit it: what they do not take falls
  // through to here and is reported below.
  app.allow_extras();

  try {
    app.parse(console.argc(), console.argv());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) return usage_error(e.what());
    // --help or --version: their text may meet a full disk or a closed pipe like any output.
    std::ostringstream out;
    std::ostringstream err;
    (void)app.exit(e, out, err);
    if (!write_all(STDOUT_FILENO, out.str())) {
      if (reader_gone(errno)) return kExitOk;  // `--help | head`
      report(e.get_name() == "CallForVersion" ? "--version" : "--help",
             fmt::format("cannot write to standard output: {}", std::strerror(errno)));
      return kExitFailure;
    }
    return kExitOk;
  }

  // The variable stands in for a missing --root, checked as --root is. It is read here, not by
  // the parser, which would read it in the ANSI code page on Windows.
  if (root->count() == 0) {
    if (auto from_env = text::environment_variable(kRootVariable); from_env && !from_env->empty()) {
      try {
        root->add_result(*from_env);
        root->run_callback();
      } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
      }
    }
  }

  bool subcommand_given = false;
  for (const auto& entry : runs) subcommand_given = subcommand_given || entry.first->parsed();
  if (const std::string fault = leftover_fault(app, subcommand_given); !fault.empty()) {
    return usage_error(fault);
  }
  for (const auto& [command, run] : runs) {
    if (command->parsed()) return run();
  }
  return kExitUsage;  // leftover_fault names a missing subcommand
}
