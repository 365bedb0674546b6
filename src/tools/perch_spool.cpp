// SPDX-License-Identifier: Apache-2.0
// perch-spool: the operator's look into a perch's mailbox, and a plain client of the spool for
// scripts. Every subcommand works through the library; nothing here touches the database itself.
// count, peek, dead, list and stats open read-only: they change nothing (files: Spool::open's
// comment). The lease subcommands are in lease_commands.cpp, send --jsonl's reading in
// send_batch.cpp, and what all of them share in tool_common.hpp.
//
// Only send creates a spool; every other subcommand refuses a missing one, so a mistyped perch
// name leaves nothing behind.
//
// A root that is a server's URI works for every subcommand: list reads the perches the server
// lists, and what only a spool file has is left out rather than made up (list's SIZE, stats'
// file sizes, the process holding a busy spool's lock). The root is only ever shown without its
// password (Global::shown_root).
//
// Exit status: 0 on success, 2 for a command line that is refused (nothing is opened or created
// then), 1 for a spool error, whose description goes to standard error as one line. A subcommand
// that only reads ends quietly with 0 when its reader goes away (`peek | head -1`).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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
#include <perch/common/lease.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include <perch/common/spool_options.hpp>
#include <perch/common/watcher.hpp>
#include <perch/version.hpp>
#include "common/message_check.hpp"
#include "common/server/perches.hpp"
#include "text/console.hpp"
#include "text/json.hpp"
#include "text/output.hpp"
#include "text/path_text.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"
#include "tools/follow_stop.hpp"
#include "tools/lease_commands.hpp"
#include "tools/send_batch.hpp"
#include "tools/tool_common.hpp"

namespace {

using namespace tools;
using text::json_quote;
using text::LineFeeds;
using text::printable;
using text::write_all;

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

// --- The subcommands. Each adds its own options to its part of the command line and gives back
// what runs it once the whole line is parsed; it renders its own output.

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
      auto opened = spool::Spool::open(*perch, global.root_path(), look_only());
      if (!opened) return failed(opened.error(), at);
      auto pending = opened->pending_count();
      if (!pending) return failed(pending.error(), at);
      return Output{pending_line(*perch, *pending, global.json)};
    });
  };
}

// A message as one JSON object on its line, as peek lists it; a drain adds its text form.
std::string message_json(const spool::PendingMessage& m, bool with_text) {
  std::string out = fmt::format("{{\"id\":{},\"from_id\":{},\"body\":{},\"created_at\":{}", m.id,
                                json_quote(m.from_id), json_quote(m.body), m.created_at);
  if (with_text) out += ",\"text\":" + json_quote(spool::text_form(m.from_id, m.body));
  return out + "}\n";
}

// Where a message stands, for peek: nothing for one available that was never leased, as every
// message was before leases.
std::string state_line(const spool::MessageStatus& m, spool::UnixMillis now) {
  const auto until = [&] {
    return m.until ? fmt::format(" {} ({})", utc_time(*m.until), human_from_now(*m.until, now))
                   : std::string();
  };
  const std::string so_far =
      m.attempts > 0 ? fmt::format(", {} attempt(s) so far", m.attempts) : std::string();
  switch (m.state) {
    case spool::MessageState::available:
      return m.attempts > 0 ? fmt::format("  available{}\n", so_far) : std::string();
    case spool::MessageState::leased:
      return fmt::format("  leased until{}, attempt {}\n", until(), m.attempts);
    case spool::MessageState::delayed:
      return fmt::format("  delayed until{}{}\n", until(), so_far);
    case spool::MessageState::parked:
      return fmt::format("  parked{} after {} attempt(s)\n", until(), m.attempts);
  }
  return {};
}

std::string peek_entry(const spool::MessageStatus& m, spool::UnixMillis now, bool json) {
  if (json) {
    return fmt::format(
        "{{{},\"headers\":{},\"state\":\"{}\",\"attempts\":{},\"until_ms\":{}}}\n",
        message_members(m.message), headers_json(m.headers), spool::to_string(m.state), m.attempts,
        m.until ? std::to_string(m.until->time_since_epoch().count()) : std::string("null"));
  }
  return message_heading(m.message) + state_line(m, now) + header_lines(m.headers) +
         indented(m.message.body);
}

Run peek_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  command.footer(
      "Every message not yet delivered is listed, oldest first, with where it stands: available "
      "(shown as nothing more, unless it was leased before), leased until a time, delayed until "
      "a time, or parked. With --json each is one object on its line: id, from_id, body, "
      "created_at, headers, state (available, leased, delayed or parked), attempts, and "
      "until_ms: when the lease ends, the delay passes or the message was parked (Unix "
      "milliseconds; null for an available one).");
  return [&global, perch]() -> int {
    return finish("peek " + *perch, Kind::reads, [&]() -> Outcome {
      const Where at = where(global, *perch, Kind::reads);
      auto opened = spool::Spool::open(*perch, global.root_path(), look_only());
      if (!opened) return failed(opened.error(), at);
      auto messages = opened->peek_states();
      if (!messages) return failed(messages.error(), at);
      // A listing ends quietly where the engine stops reading, so a damaged file would look
      // like an empty mailbox. The count reads every row and does report it; it changes nothing.
      if (auto count = opened->pending_count(); !count) return failed(count.error(), at);
      const spool::UnixMillis now = spool::now_millis();
      std::string out;
      for (const auto& m : *messages) out += peek_entry(m, now, global.json);
      if (!global.json && messages->empty()) out = "nothing pending\n";
      return Output{out};
    });
  };
}

struct DrainOptions {
  std::vector<std::string> perches;  // one, unless --follow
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

// A followed message of one of several perches: the heading, or the JSON object's first member,
// names its perch.
std::string followed_entry(const spool::PendingMessage& m, std::size_t number,
                           std::string_view perch, bool json) {
  if (json) {
    return fmt::format("{{\"perch\":{},", json_quote(perch)) + message_json(m, true).substr(1);
  }
  return fmt::format("--- message {} from perch {} ---\n{}\n", number,
                     printable(perch, LineFeeds::escape),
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

// What a follow has written, of one perch or of several: each message whole or not at all,
// counted over the whole run.
struct FollowOutput {
  bool json = false;
  std::size_t written = 0;
  std::size_t written_before = 0;  // by the takes before the one in progress
  int write_error = 0;

  // Writes `m` under its heading, naming `perch` in a follow of several; false once the output
  // fails, which ends the take before the message is marked.
  bool write(const spool::PendingMessage& m, std::optional<std::string_view> perch) {
    const std::string entry =
        perch ? followed_entry(m, written + 1, *perch, json) : followed_entry(m, written + 1, json);
    if (!write_all(STDOUT_FILENO, entry)) {
      write_error = errno;
      return false;
    }
    ++written;
    return true;
  }

  int closed(const std::string& context, int error) const {
    report(context, fmt::format("cannot write to standard output: {}; {} message(s) written and "
                                "marked delivered",
                                std::strerror(error), written));
    return kExitFailure;
  }
};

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
  FollowOutput out{.json = global.json};
  const auto write_one = [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
    return out.write(m, std::nullopt);
  };
  try {
    auto stop = tools::FollowStop::open();
    if (!stop) {
      report(context, stop.error());
      return kExitFailure;
    }
    auto opened = spool::Spool::open(perch, global.root_path(), existing_spool());
    if (!opened) {
      report(context, said(opened.error(), at));
      return kExitFailure;
    }
    for (;;) {
      switch (stop->reason()) {
        case tools::FollowStop::Reason::signal:
          return kExitOk;
        case tools::FollowStop::Reason::output_closed:
          return out.closed(context, EPIPE);
        case tools::FollowStop::Reason::none:
          break;
      }
      const std::size_t batch =
          limit == 0 ? kFollowBatch : std::min(kFollowBatch, limit - out.written);
      out.written_before = out.written;
      auto taken = opened->take(batch, write_one);
      if (!taken) {
        std::string line = take_failure(taken.error(), at, out.written - out.written_before);
        if (out.written_before > 0) {
          line += fmt::format("; {} message(s) written and marked delivered before",
                              out.written_before);
        }
        report(context, line);
        return kExitFailure;
      }
      if (out.write_error != 0) return out.closed(context, out.write_error);
      if (limit != 0 && out.written == limit) return kExitOk;
      // A full batch may have more behind it; look again before waiting.
      if (taken->selected == batch) continue;
      if (auto waited = stop->wait(*opened); !waited) {
        report(context, said(waited.error(), at));
        return kExitFailure;
      }
    }
  } catch (const std::exception& e) {
    report(context, fmt::format("{}; {} message(s) written", e.what(), out.written));
    return kExitFailure;
  }
}

// How many of the followed perches' Spools a follow of several keeps open between takes; the
// others are opened for their take and closed after it. Under a root of thousands of perches
// only the busiest stay open, at about three descriptors each.
constexpr std::size_t kOpenSpools = 32;

// The Spools a follow of several takes with, the most recently used kept: the perch a take
// found ready is most likely ready again soon.
class SpoolCache {
 public:
  SpoolCache(std::filesystem::path root, std::size_t capacity)
      : root_(std::move(root)), capacity_(capacity) {}

  std::expected<spool::Spool*, spool::SpoolError> get(const std::string& perch) {
    const auto found =
        std::ranges::find(entries_, perch, &std::pair<std::string, spool::Spool>::first);
    if (found != entries_.end()) {
      std::rotate(found, found + 1, entries_.end());
      return &entries_.back().second;
    }
    auto opened = spool::Spool::open(perch, root_, existing_spool());
    if (!opened) return std::unexpected(std::move(opened).error());
    if (entries_.size() == capacity_) entries_.erase(entries_.begin());
    entries_.emplace_back(perch, std::move(*opened));
    return &entries_.back().second;
  }

  void drop(const std::string& perch) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == perch; });
  }

 private:
  std::filesystem::path root_;
  std::size_t capacity_;
  std::vector<std::pair<std::string, spool::Spool>> entries_;  // least recently used first
};

// drain --follow of several perches, or of every perch under the root (`perches` empty), through
// one Watcher: each wait ends when some perch has something, and each ready perch gets one take
// of up to kFollowBatch per round, so a busy perch cannot hold back the others. Messages are
// written and marked as a follow of one writes them, numbered over the whole run and named by
// their perch; `limit` counts across all of them. A perch that fails (its spool removed,
// replaced or damaged, or a take refused) is reported once by its name and no longer followed;
// the others go on, and the exit status is 1 however the follow ends. A follow of given perches
// ends with 1 once none of them is left.
int follow_many(const std::string& context, const std::vector<std::string>& perches,
                std::size_t limit, const Global& global) {
  const std::filesystem::path root = global.root_path();
  const bool all = perches.empty();
  FollowOutput out{.json = global.json};
  bool any_failed = false;
  std::string_view taking;  // the perch of the take in progress
  const auto write_one = [&](const spool::PendingMessage& m, std::size_t, std::size_t) {
    return out.write(m, taking);
  };
  const auto ended = [&] { return any_failed ? kExitFailure : kExitOk; };
  try {
    auto stop = tools::FollowStop::open();
    if (!stop) {
      report(context, stop.error());
      return kExitFailure;
    }
    spool::WatcherOptions options;
    options.spool = existing_spool();
    auto watcher = spool::Watcher::open(options);
    if (!watcher) {
      report(context, said(watcher.error(), root_where(global)));
      return kExitFailure;
    }
    // Every perch given must be there before anything is taken, as for a follow of one.
    if (all) {
      if (auto added = watcher->add_all(root); !added) {
        report(context, said(added.error(), root_where(global)));
        return kExitFailure;
      }
    }
    for (const std::string& perch : perches) {
      if (auto added = watcher->add(perch, root); !added) {
        report("drain " + perch, said(added.error(), where(global, perch, Kind::writes)));
        return kExitFailure;
      }
    }
    SpoolCache spools(root, kOpenSpools);
    std::size_t following = perches.size();
    const auto fail = [&](const std::string& perch, const std::string& line) {
      report("drain " + perch, line);
      any_failed = true;
      spools.drop(perch);
      if (watcher->remove(perch, root) && !all) --following;
    };
    // Asking takes the signal that ended it, so a reason seen between two takes is kept here.
    tools::FollowStop::Reason reason = tools::FollowStop::Reason::none;
    for (;;) {
      if (reason == tools::FollowStop::Reason::none) reason = stop->reason();
      switch (reason) {
        case tools::FollowStop::Reason::signal:
          return ended();
        case tools::FollowStop::Reason::output_closed:
          return out.closed(context, EPIPE);
        case tools::FollowStop::Reason::none:
          break;
      }
      if (!all && following == 0) return kExitFailure;  // each was reported
      auto ready = stop->wait(*watcher);
      if (!ready) {
        report(context, said(ready.error(), root_where(global)));
        return kExitFailure;
      }
      for (const spool::ReadyPerch& r : *ready) {
        // What ends the follow is answered between takes, as for one perch.
        if (reason = stop->reason(); reason != tools::FollowStop::Reason::none) break;
        const Where at = where(global, r.perch, Kind::writes);
        if (r.error) {
          fail(r.perch, said(*r.error, at));
          continue;
        }
        auto opened = spools.get(r.perch);
        if (!opened) {
          fail(r.perch, said(opened.error(), at));
          continue;
        }
        const std::size_t batch =
            limit == 0 ? kFollowBatch : std::min(kFollowBatch, limit - out.written);
        out.written_before = out.written;
        taking = r.perch;
        auto taken = (*opened)->take(batch, write_one);
        if (!taken) {
          // Its messages written by this take are not marked (or may not be): the others' are.
          fail(r.perch, take_failure(taken.error(), at, out.written - out.written_before));
        }
        if (out.write_error != 0) return out.closed(context, out.write_error);
        if (limit != 0 && out.written == limit) return ended();
      }
    }
  } catch (const std::exception& e) {
    report(context, fmt::format("{}; {} message(s) written", e.what(), out.written));
    return kExitFailure;
  }
}

// What drain's command line leaves wrong that its parser accepted. --all means every pending
// message of one perch, and with --follow every perch: then no PERCH is given.
std::string drain_fault(const DrainOptions& o) {
  if (o.all && !o.limit.empty() && !o.follow) return "--limit excludes --all";
  if (o.follow && o.all) {
    return o.perches.empty() ? std::string()
                             : "--follow --all follows every perch under the root: give no PERCH";
  }
  if (o.perches.empty()) return "PERCH is required";
  if (o.perches.size() > 1 && !o.follow) {
    return fmt::format("drain takes one PERCH; several ({}) need --follow", o.perches.size());
  }
  for (auto p = o.perches.begin(); p != o.perches.end(); ++p) {
    if (std::find(o.perches.begin(), p, *p) != p) {
      return fmt::format("perch {:?} is given twice", *p);
    }
  }
  return {};
}

// Each message is written inside the take and marked delivered only once all of it has been
// written, so a closed pipe, a full disk or a file-size limit leaves what was not written
// pending. write(2) keeps nothing of ours in a buffer once it has returned.
Run drain_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<DrainOptions>();
  command
      .add_option("PERCH", o->perches,
                  "The perch whose spool to use (one plain name); with --follow, one or more")
      ->check(CLI::Validator(check_perch, "PERCH", "perch name"));
  command.add_flag("--all", o->all,
                   "Take every pending message, oldest first; with --follow and no PERCH, follow "
                   "every perch under the root, those made later too");
  command
      .add_option("--limit", o->limit,
                  "Take at most N pending messages, oldest first; with --follow, end once N "
                  "are written (from all the perches followed)")
      ->check(CLI::Validator(check_limit, "N", "limit"));
  command.add_flag("--follow", o->follow,
                   "Keep taking messages as they arrive, until SIGINT, SIGTERM, SIGHUP or SIGQUIT "
                   "(on Windows Ctrl+C, Ctrl+Break or the console closing), until standard "
                   "output is closed, or until --limit messages are written");
  command.footer(
      "A message counts as handed out, and is marked delivered, once all of it is written to "
      "standard output: into a pipe's buffer or a file, whether or not anything reads it from "
      "there. A write that fails leaves that message and those after it pending. With --json "
      "each message is one object on its line: id, from_id, body, created_at, and text (the "
      "body, or the reply envelope when from_id is not empty).\n\n"
      "--follow of several perches, or of all (--follow --all), heads each message \"--- "
      "message N from perch PERCH ---\" (N counting over the whole run), and with --json puts "
      "\"perch\" first in its object. A perch that fails there (its spool removed, replaced or "
      "damaged) is reported once on standard error and no longer followed; the others go on, "
      "and the exit status is 1.");
  return [&global, o]() -> int {
    if (const std::string fault = drain_fault(*o); !fault.empty()) return usage_error(fault);
    if (o->follow && (o->all || o->perches.size() > 1)) {
      const std::string context =
          o->all ? std::string("drain --all") : fmt::format("drain {}", fmt::join(o->perches, " "));
      return follow_many(context, o->perches, limit_of(*o), global);
    }
    const std::string& perch = o->perches.front();
    const std::string context = "drain " + perch;
    if (o->follow) return follow(context, perch, limit_of(*o), global);
    const Where at = where(global, perch, Kind::writes);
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
      auto opened = spool::Spool::open(perch, global.root_path(), existing_spool());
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
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
      if (!opened) return failed(opened.error(), at);
      auto marked = opened->mark_pending(ids);
      if (!marked) return failed(marked.error(), at);
      const std::vector<std::int64_t> not_pending = left_over(ids, *marked);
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
  std::string ttl = "0";             // checked by check_duration as it is parsed
  std::string delay = "0";           // checked by check_delay
  std::vector<std::string> headers;  // KEY=VALUE, checked by check_header
  bool jsonl = false;
  std::optional<std::string> body;
};

// All of standard input: a body, or send --jsonl's lines.
std::expected<std::string, std::string> read_standard_input(std::string_view what) {
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(
          fmt::format("cannot read {} from standard input: {}", what, std::strerror(errno)));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// KEY=VALUE, split at the first '=' (a value may hold more); the library judges the rest.
std::string check_header(std::string& text) {
  if (text.find('=') == std::string::npos) {
    return fmt::format("{:?} is not a header: give KEY=VALUE", text);
  }
  return {};
}

std::vector<spool::Header> headers_of(const std::vector<std::string>& texts) {
  std::vector<spool::Header> headers;
  for (const std::string& t : texts) {
    const std::size_t equals = t.find('=');
    headers.push_back(spool::Header{t.substr(0, equals), t.substr(equals + 1)});
  }
  return headers;
}

// send --jsonl: every line read and checked before the spool is opened, then one send_many.
Outcome send_batch(const SendOptions& o, const Global& global) {
  auto input = read_standard_input("the messages");
  if (!input) return std::unexpected(input.error());
  auto batch = read_batch(*input);
  if (!batch) return std::unexpected(batch.error());
  std::vector<std::int64_t> ids;
  if (!batch->messages.empty()) {
    const Where at = where(global, o.perch, Kind::writes);
    auto opened = spool::Spool::open(o.perch, global.root_path());
    if (!opened) return failed(opened.error(), at);
    auto sent = opened->send_many(batch->messages);
    if (!sent) {
      return std::unexpected(batch_refusal(sent.error(), *batch, said(sent.error(), at)));
    }
    ids = std::move(*sent);
  }
  const std::string done =
      fmt::format("the {} message(s) were stored, as messages {}", ids.size(), fmt::join(ids, " "));
  if (global.json) return Output{fmt::format("{{\"ids\":[{}]}}\n", fmt::join(ids, ",")), done};
  std::string text =
      fmt::format("sent {} message(s) to {}", ids.size(), printable(o.perch, LineFeeds::escape));
  if (!ids.empty()) text += fmt::format(": {}", fmt::join(ids, " "));
  return Output{text + "\n", done};
}

Run send_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<SendOptions>();
  add_perch(command, o->perch);
  CLI::Option* from = command.add_option(
      "--from", o->from,
      "The sender's id (empty: no one to reply to); required, except with --jsonl");
  CLI::Option* ttl = command
                         .add_option("--ttl", o->ttl,
                                     std::string("How long until the message expires: ") +
                                         kDurationForm + "; 0 or less: never (the default)")
                         ->check(CLI::Validator(check_duration, "DURATION", "ttl"));
  CLI::Option* delay_option =
      command
          .add_option("--delay", o->delay,
                      std::string("Make the message available only this long after it is sent: ") +
                          kMillisForm + "; 0: at once (the default)")
          ->check(CLI::Validator(check_delay, "DURATION", "delay"));
  CLI::Option* header =
      command
          .add_option("--header", o->headers,
                      "A header to carry beside the body, KEY=VALUE (split at the first =); "
                      "repeat it for more (correlation-id, reply-to, ...)")
          ->check(CLI::Validator(check_header, "KEY=VALUE", "header"))
          // One value each time it is given, so that a BODY after it stays the body.
          ->allow_extra_args(false);
  CLI::Option* body_option = command.add_option(
      "BODY", o->body, "The message text; read from standard input when absent or `-`");
  command
      .add_flag("--jsonl", o->jsonl,
                "Send many messages, all or none: standard input holds one JSON object a line "
                "(from_id, body, and optionally ttl_seconds, delay_ms or delay, headers)")
      ->excludes(from)
      ->excludes(ttl)
      ->excludes(delay_option)
      ->excludes(header)
      ->excludes(body_option);
  command.footer(
      "With --jsonl each line is an object as peek --json prints one: \"from_id\" and \"body\" "
      "(strings), and optionally \"ttl_seconds\" (a whole number), \"delay_ms\" (a whole number) "
      "or \"delay\" (a duration text, as --delay takes), and \"headers\" (an object of strings); "
      "the other names peek, dead and lease print are ignored, any other is refused. Blank lines "
      "are skipped. A bad line is refused by its number and nothing is stored; otherwise all "
      "are stored in one transaction, and their ids printed in order (--json: {\"ids\":[...]}).");
  return [&global, o, from]() -> int {
    if (!o->jsonl && from->count() == 0) return usage_error("--from is required");
    if (auto fault = header_fault(headers_of(o->headers)))
      return usage_error("--header: " + *fault);
    return finish("send " + o->perch, Kind::writes, [&]() -> Outcome {
      if (o->jsonl) return send_batch(*o, global);
      std::string body;
      if (o->body && *o->body != "-") {
        body = *o->body;
      } else {
        auto read = read_standard_input("the body");
        if (!read) return std::unexpected(read.error());
        body = std::move(*read);
      }
      const Where at = where(global, o->perch, Kind::writes);
      const auto delay = *to_millis(o->delay);
      std::expected<std::int64_t, spool::SpoolError> id = std::unexpected(spool::NoRow{});
      if (delay.count() == 0 && o->headers.empty()) {
        id = spool::send_message(o->perch, global.root_path(), o->from, body, *to_seconds(o->ttl));
      } else {
        // What send_message refuses before anything is opened, refused here the same way.
        if (auto checked = spool::check_message(o->from, body); !checked) {
          return failed(checked.error(), at);
        }
        auto opened = spool::Spool::open(o->perch, global.root_path());
        if (!opened) return failed(opened.error(), at);
        id = opened->send(o->from, body,
                          spool::SendOptions{.ttl_seconds = *to_seconds(o->ttl),
                                             .delay = delay,
                                             .headers = headers_of(o->headers)});
      }
      if (!id) return failed(id.error(), at);
      // Said when the id cannot be written, so that a script does not send it again.
      const std::string done = fmt::format("the message was stored, as message {}", *id);
      if (global.json) return Output{fmt::format("{{\"id\":{}}}\n", *id), done};
      const std::string when =
          delay.count() == 0 ? "" : " (available in " + human_millis(delay) + ")";
      return Output{fmt::format("sent message {} to {}{}\n", *id,
                                printable(o->perch, LineFeeds::escape), when),
                    done};
    });
  };
}

// A spool's figures as one JSON object on its line: exact numbers, for stats and list. On a
// server the file sizes are null: every perch lives in the same tables, with no file of its own.
std::string stats_json(std::string_view perch, const spool::SpoolStats& s, std::int64_t now,
                       bool on_server) {
  const auto created = s.oldest_pending_created_at;
  const auto age = created ? seconds_since(*created, now) : std::nullopt;
  const auto or_null = [](std::optional<std::int64_t> v) {
    return v ? std::to_string(*v) : std::string("null");
  };
  return fmt::format(
      "{{\"perch\":{},\"pending\":{},\"in_flight\":{},\"delayed\":{},\"parked\":{},"
      "\"delivered\":{},\"expired\":{},\"oldest_pending_created_at\":{},"
      "\"oldest_pending_age\":{},\"file_bytes\":{},\"wal_bytes\":{}}}\n",
      json_quote(perch), s.pending, s.in_flight, s.delayed, s.parked, s.delivered, s.expired,
      or_null(created), or_null(age),
      on_server ? std::string("null") : std::to_string(s.file_bytes),
      on_server ? std::string("null") : std::to_string(s.wal_bytes));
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
      "spool file with its write-ahead log (\"-\" on a server, whose perches share its tables); "
      "PERCH. With --json each perch is one object on its line, as stats --json gives it, with "
      "exact numbers (file_bytes and wal_bytes null on a server).");
  return [&global]() -> int {
    std::vector<std::string> perches;
    const int listed = finish("list", Kind::reads, [&]() -> Outcome {
      auto found = global.on_server() ? spool::server::list_perches(global.root)
                                      : spool::list_perches(global.root_path());
      if (!found) return failed(found.error(), root_where(global));
      perches = std::move(*found);
      return Output{""};
    });
    if (listed != kExitOk) return listed;
    std::string out;
    std::vector<ListRow> rows;
    std::vector<std::pair<std::string, std::string>> faults;
    for (const std::string& perch : perches) {
      const Where at = where(global, perch, Kind::reads);
      if (auto why = global.on_server() ? std::nullopt : unexaminable(at.file)) {
        faults.emplace_back(perch, std::move(*why));
        continue;
      }
      auto opened = spool::Spool::open(perch, global.root_path(), look_only());
      const std::int64_t now = spool::now_secs();
      auto stats = opened ? opened->stats(now)
                          : std::expected<spool::SpoolStats, spool::SpoolError>(
                                std::unexpected(std::move(opened).error()));
      if (!stats) {
        faults.emplace_back(perch, said(stats.error(), at));
        continue;
      }
      if (global.json) {
        out += stats_json(perch, *stats, now, global.on_server());
        continue;
      }
      const auto created = stats->oldest_pending_created_at;
      // A server's perches share its tables: no size is a perch's own.
      rows.push_back(
          {std::to_string(stats->pending),
           created ? human_duration_since(*created, now) : std::string("-"),
           global.on_server() ? std::string("-") : human_size(stats->file_bytes + stats->wal_bytes),
           printable(perch, LineFeeds::escape)});
    }
    if (!global.json) out = perches.empty() ? "no spools\n" : list_table(rows);
    const int written = finish("list", Kind::reads, [&] { return Outcome{out}; });
    for (const auto& [perch, description] : faults) report("list " + perch, description);
    return faults.empty() ? written : kExitFailure;
  };
}

std::string stats_text(std::string_view perch, const spool::SpoolStats& s, std::int64_t now,
                       const Global& global) {
  if (global.json) return stats_json(perch, s, now, global.on_server());
  const auto created = s.oldest_pending_created_at;
  std::string oldest = "none pending";
  if (created) {
    oldest =
        fmt::format("created {} ({}), {}", utc_time(*created), *created, human_age(*created, now));
  }
  return fmt::format(
      "{}: {} pending, {} in flight, {} delayed, {} parked, {} delivered, {} expired (not yet "
      "purged)\n"
      "oldest pending: {}\n"
      "{}\n",
      printable(perch, LineFeeds::escape), s.pending, s.in_flight, s.delayed, s.parked, s.delivered,
      s.expired, oldest,
      global.on_server()
          ? fmt::format("server: {}", printable(global.shown_root(), LineFeeds::escape))
          : fmt::format("file: {}, write-ahead log {}", human_size(s.file_bytes),
                        human_size(s.wal_bytes)));
}

Run stats_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  return [&global, perch]() -> int {
    return finish("stats " + *perch, Kind::reads, [&]() -> Outcome {
      const Where at = where(global, *perch, Kind::reads);
      auto opened = spool::Spool::open(*perch, global.root_path(), look_only());
      if (!opened) return failed(opened.error(), at);
      const std::int64_t now = spool::now_secs();
      auto stats = opened->stats(now);
      if (!stats) return failed(stats.error(), at);
      return Output{stats_text(*perch, *stats, now, global)};
    });
  };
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
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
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
    {"peek",
     "List the messages not yet delivered (id, sender, body, creation time, headers, and "
     "whether each is available, leased, delayed or parked) without taking any",
     peek_command},
    {"drain",
     "Take the oldest pending message (or --limit N, --all) and mark it delivered; "
     "prints its text. --follow keeps taking as messages arrive, from one perch, several, or "
     "--all under the root",
     drain_command},
    {"mark", "Mark the given pending message ids delivered, all or none", mark_command},
    {"send",
     "Write one message into the perch's spool, or with --jsonl many from standard input, all "
     "or none",
     send_command},
    {"lease",
     "Lease the oldest available message (or --limit N) for --for DURATION, without marking it "
     "delivered; prints each with its lease token",
     lease_command},
    {"ack", "Acknowledge leased messages by their tokens: mark them delivered, all or none",
     ack_command},
    {"release",
     "Give leased messages back by their tokens, available again at once or after --delay, all "
     "or none",
     release_command},
    {"extend", "Renew leases by their tokens to end --for DURATION from now, all or none",
     extend_command},
    {"dead", "List the parked messages: those out of attempts, with their attempts and when",
     dead_command},
    {"requeue", "Make the given parked message ids available again, their attempts from zero",
     requeue_command},
    {"list",
     "List the perches under the root (or on the server): pending count, oldest pending age, "
     "size",
     list_command},
    {"stats",
     "Show a spool's counts, its oldest pending message's age and its file sizes (on a server, "
     "which server)",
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
    return fmt::format("the spool root is missing: give --root ROOT or set {}", kRootVariable);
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
      "Look into and work a perch's message spool: ROOT/PERCH/spool.db, or, when ROOT is a\n"
      "PostgreSQL connection URI (postgresql://... or postgres://...), the perch's spool on\n"
      "that server. count, peek, dead, list and stats only read; send creates the spool when\n"
      "missing; every other subcommand works on an existing spool only."};
  app.name("perch-spool");
  app.formatter(std::make_shared<ToolFormatter>());
  app.set_version_flag("--version", "perch-spool " PERCH_CORE_VERSION,
                       "Print the version and exit");
  // Checked after parsing, so that a missing or unknown subcommand is what gets named.
  app.require_subcommand(0, 1);
  app.fallthrough();
  CLI::Option* root =
      app.add_option("--root", global.root,
                     "The spool root: the directory holding one folder per perch, or a "
                     "server's connection URI (postgresql://... or postgres://..., e.g. "
                     "postgresql:///perch?host=/run/postgresql; a directory named so is given as "
                     "./postgresql:...); required, unless " +
                         std::string(kRootVariable) + " gives it")
          ->check(CLI::Validator(check_root, "ROOT", "spool root"));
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
