// SPDX-License-Identifier: Apache-2.0
// perch-spool: the operator's look into a perch's mailbox, and a plain client of the spool for
// scripts. Every subcommand works through the library; nothing here touches the database itself.
// count, peek, list and stats open read-only: they change nothing (files: Spool::open's comment).
//
// Exit status: 0 on success, 2 for a command line that is refused (nothing is opened or created
// then), 1 for a spool error, whose description goes to standard error as one line.
#include <unistd.h>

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
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <perch/common/clock.hpp>
#include <perch/common/delivery.hpp>
#include <perch/common/perch_name.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/version.hpp>
#include "text/console.hpp"
#include "text/json.hpp"
#include "text/output.hpp"
#include "text/path_text.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"
#include "tools/follow_stop.hpp"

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

// --- Output that must not be lost silently.

// One line on standard error: whatever the description holds, it cannot break the line.
void report(std::string_view context, std::string_view description) {
  const std::string line =
      fmt::format("perch-spool: {}: {}\n", printable(context, LineFeeds::escape),
                  printable(description, LineFeeds::escape));
  (void)write_all(STDERR_FILENO, line);
}

// What a subcommand hands back: the text for standard output, or the description of its failure.
using Output = std::string;
using Outcome = std::expected<Output, std::string>;

Outcome failed(const spool::SpoolError& error) { return std::unexpected(error.describe()); }

// Runs a subcommand's work, then writes its output or reports its failure; gives the exit status.
int finish(std::string_view context, const std::function<Outcome()>& work) {
  Outcome outcome;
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
  if (!write_all(STDOUT_FILENO, *outcome)) {
    report(context, fmt::format("cannot write to standard output: {}", std::strerror(errno)));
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
    return finish("count " + *perch, [&]() -> Outcome {
      auto opened = spool::Spool::open(*perch, global.root_path(), {.read_only = true});
      if (!opened) return failed(opened.error());
      auto pending = opened->pending_count();
      if (!pending) return failed(pending.error());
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

std::string peek_entry(const spool::PendingMessage& m, bool json) {
  if (json) {
    return fmt::format("{{\"id\":{},\"from_id\":{},\"body\":{},\"created_at\":{}}}\n", m.id,
                       json_quote(m.from_id), json_quote(m.body), m.created_at);
  }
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
    return finish("peek " + *perch, [&]() -> Outcome {
      auto opened = spool::Spool::open(*perch, global.root_path(), {.read_only = true});
      if (!opened) return failed(opened.error());
      auto messages = opened->peek_all();
      if (!messages) return failed(messages.error());
      // A listing ends quietly where the engine stops reading, so a damaged file would look
      // like an empty mailbox. The count reads every row and does report it; it changes nothing.
      if (auto count = opened->pending_count(); !count) return failed(count.error());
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
};

// How a drained message is shown: its text form, as a JSON string or under a heading.
std::string drained_entry(const spool::PendingMessage& m, std::size_t index, std::size_t count,
                          bool json) {
  const std::string text = spool::text_form(m.from_id, m.body);
  if (json) return json_quote(text) + "\n";
  return fmt::format("--- message {} of {} ---\n{}\n", index + 1, count,
                     printable(text, LineFeeds::keep));
}

// A followed message under a heading that counts from the start of the follow.
std::string followed_entry(const spool::PendingMessage& m, std::size_t number, bool json) {
  const std::string text = spool::text_form(m.from_id, m.body);
  if (json) return json_quote(text) + "\n";
  return fmt::format("--- message {} ---\n{}\n", number, printable(text, LineFeeds::keep));
}

// How many messages one take of a follow hands out: a signal is answered after at most this many.
constexpr std::size_t kFollowBatch = 64;

// drain --follow: take what is pending, wait for more, take again. Each message is marked
// delivered only by the commit of a take whose handler wrote it whole (as drain), so whatever
// ends the follow (a signal, a closed output, kill -9) leaves nothing marked that was not
// written. Ends with 0 on SIGINT or SIGTERM (on Windows the console's Ctrl+C, Ctrl+Break, close,
// logoff or shutdown), 1 on a closed output or a spool error.
int follow(const std::string& context, const std::string& perch, const Global& global) {
  std::size_t written = 0;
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
    auto opened = spool::Spool::open(perch, global.root_path());
    if (!opened) {
      report(context, opened.error().describe());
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
      auto taken = opened->take(kFollowBatch, write_one);
      if (!taken) {
        report(context,
               fmt::format("{}; {} message(s) written before", taken.error().describe(), written));
        return kExitFailure;
      }
      if (write_error != 0) return closed_output(write_error);
      // A full batch may have more behind it; look again before waiting.
      if (taken->selected == kFollowBatch) continue;
      if (auto waited = stop->wait(*opened); !waited) {
        report(context, waited.error().describe());
        return kExitFailure;
      }
    }
  } catch (const std::exception& e) {
    report(context, fmt::format("{}; {} message(s) written", e.what(), written));
    return kExitFailure;
  }
}

// Each message is written inside the take and marked delivered only once all of it has been
// written, so a closed pipe, a full disk or a file-size limit leaves what was not written
// pending. write(2) keeps nothing of ours in a buffer once it has returned.
Run drain_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<DrainOptions>();
  add_perch(command, o->perch);
  command.add_flag("--all", o->all, "Take every pending message, oldest first");
  command.add_flag("--follow", o->follow,
                   "Keep taking messages as they arrive, until SIGINT or SIGTERM (on Windows "
                   "Ctrl+C, Ctrl+Break or the console closing) or until standard output is "
                   "closed");
  return [&global, o]() -> int {
    const std::string context = "drain " + o->perch;
    if (o->follow) return follow(context, o->perch, global);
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
    std::expected<spool::Taken, std::string> taken;
    try {
      auto opened = spool::Spool::open(o->perch, global.root_path());
      auto result = opened ? opened->take(o->all ? spool::kTakeAll : 1, write_one)
                           : std::expected<spool::Taken, spool::SpoolError>(
                                 std::unexpected(std::move(opened).error()));
      if (result) {
        taken = *result;
      } else {
        taken = std::unexpected(result.error().describe());
      }
    } catch (const std::exception& e) {
      // ClockBeforeEpoch, before anything is written; or running out of memory, after the take
      // committed what was written until then.
      report(context, written == 0 ? std::string(e.what())
                                   : fmt::format("{}; {} message(s) written", e.what(), written));
      return kExitFailure;
    }
    if (!taken) {
      report(context, written == 0 ? taken.error()
                                   : fmt::format("{}; the {} message(s) written are not marked "
                                                 "delivered and stay pending",
                                                 taken.error(), written));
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
      return finish(context, [] { return Outcome{"nothing pending\n"}; });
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
  return [&global, o]() -> int {
    return finish("mark " + o->perch, [&]() -> Outcome {
      std::vector<std::int64_t> ids;
      for (const auto& id : o->ids) ids.push_back(*to_int64(id));
      if (auto marked = spool::mark_delivered(o->perch, ids, global.root_path()); !marked) {
        return failed(marked.error());
      }
      if (global.json) return Output{fmt::format("{{\"marked\":[{}]}}\n", fmt::join(ids, ","))};
      return Output{fmt::format("marked delivered: {}\n", fmt::join(ids, " "))};
    });
  };
}

struct SendOptions {
  std::string perch;
  std::string from;
  std::string ttl = "0";  // checked by check_int64 as it is parsed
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
  command.add_option("--ttl", o->ttl, "Seconds until the message expires (0 or less: never)")
      ->check(CLI::Validator(check_int64, "SECONDS", "ttl"));
  command.add_option("BODY", o->body,
                     "The message text; read from standard input when absent or `-`");
  return [&global, o]() -> int {
    return finish("send " + o->perch, [&]() -> Outcome {
      std::string body;
      if (o->body && *o->body != "-") {
        body = *o->body;
      } else {
        auto read = read_standard_input();
        if (!read) return std::unexpected(read.error());
        body = std::move(*read);
      }
      auto id = spool::send_message(o->perch, global.root_path(), o->from, body, *to_int64(o->ttl));
      if (!id) return failed(id.error());
      if (global.json) return Output{fmt::format("{{\"id\":{}}}\n", *id)};
      return Output{
          fmt::format("sent message {} to {}\n", *id, printable(o->perch, LineFeeds::escape))};
    });
  };
}

// Every perch under the root with its pending count, each through a read-only Spool. A perch
// whose spool cannot be read is reported on its own line and makes the exit status 1; the
// others are still listed.
Run list_command(CLI::App& /*command*/, const Global& global) {
  return [&global]() -> int {
    std::vector<std::string> perches;
    const int listed = finish("list", [&]() -> Outcome {
      auto found = spool::list_perches(global.root_path());
      if (!found) return failed(found.error());
      perches = std::move(*found);
      return Output{};
    });
    if (listed != kExitOk) return listed;
    std::string out;
    std::vector<std::pair<std::string, std::string>> faults;
    for (const std::string& perch : perches) {
      auto opened = spool::Spool::open(perch, global.root_path(), {.read_only = true});
      auto pending = opened ? opened->pending_count()
                            : std::expected<std::int64_t, spool::SpoolError>(
                                  std::unexpected(std::move(opened).error()));
      if (!pending) {
        faults.emplace_back(perch, pending.error().describe());
        continue;
      }
      out += pending_line(perch, *pending, global.json);
    }
    if (!global.json && perches.empty()) out = "no spools\n";
    const int written = finish("list", [&] { return Outcome{out}; });
    for (const auto& [perch, description] : faults) report("list " + perch, description);
    return faults.empty() ? written : kExitFailure;
  };
}

// now - then, or nothing when a planted time makes it overflow.
std::optional<std::int64_t> seconds_since(std::int64_t then, std::int64_t now) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) return std::nullopt;
  return age;
}

std::string stats_text(std::string_view perch, const spool::SpoolStats& s, std::int64_t now,
                       bool json) {
  const auto created = s.oldest_pending_created_at;
  const auto age = created ? seconds_since(*created, now) : std::nullopt;
  if (json) {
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
  std::string oldest = "none pending";
  if (created) {
    oldest = fmt::format("created {} ({}), {} s ago", utc_time(*created), *created,
                         age ? std::to_string(*age) : std::string("unknown"));
  }
  return fmt::format(
      "{}: {} pending, {} delivered, {} expired (not yet purged)\n"
      "oldest pending: {}\n"
      "file: {} bytes, write-ahead log {} bytes\n",
      printable(perch, LineFeeds::escape), s.pending, s.delivered, s.expired, oldest, s.file_bytes,
      s.wal_bytes);
}

Run stats_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  return [&global, perch]() -> int {
    return finish("stats " + *perch, [&]() -> Outcome {
      auto opened = spool::Spool::open(*perch, global.root_path(), {.read_only = true});
      if (!opened) return failed(opened.error());
      const std::int64_t now = spool::now_secs();
      auto stats = opened->stats(now);
      if (!stats) return failed(stats.error());
      return Output{stats_text(*perch, *stats, now, global.json)};
    });
  };
}

// A whole number of seconds, not negative: a negative age would reach into the future and
// delete every delivered message.
std::string check_age(std::string& text) {
  const auto value = to_int64(text);
  if (!value) return fmt::format("{:?} is not a whole number in 64 bits", text);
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
                  "Delete the delivered messages created more than SECONDS ago")
      ->required()
      ->check(CLI::Validator(check_age, "SECONDS", "age"));
  return [&global, o]() -> int {
    return finish("prune " + o->perch, [&]() -> Outcome {
      // Pruning a spool that is not there would create one to delete nothing from.
      if (auto there = spool::Spool::open(o->perch, global.root_path(), {.read_only = true});
          !there) {
        return failed(there.error());
      }
      auto opened = spool::Spool::open(o->perch, global.root_path());
      if (!opened) return failed(opened.error());
      // Both are at least 0, so the difference cannot overflow.
      auto pruned = opened->prune_delivered(spool::now_secs() - *to_int64(o->older_than));
      if (!pruned) return failed(pruned.error());
      if (global.json) {
        return Output{
            fmt::format("{{\"perch\":{},\"pruned\":{}}}\n", json_quote(o->perch), *pruned)};
      }
      return Output{fmt::format("pruned {} delivered message(s) from {}\n", *pruned,
                                printable(o->perch, LineFeeds::escape))};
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
    {"drain", "Take the oldest pending message and mark it delivered; prints its text",
     drain_command},
    {"mark", "Mark the given message ids delivered, all or none", mark_command},
    {"send", "Write one message into the perch's spool", send_command},
    {"list", "List the perches under the root, each with its pending count", list_command},
    {"stats", "Show a spool's counts, its oldest pending message's age and its file sizes",
     stats_command},
    {"prune", "Delete the delivered messages created more than --older-than SECONDS ago",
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
    return out + CLI::Formatter::make_footer(app);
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
      "count, peek, list and stats only read; prune works on an existing spool; the others\n"
      "create it when missing."};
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
