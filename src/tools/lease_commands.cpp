// SPDX-License-Identifier: Apache-2.0
// lease hands out messages for a while and prints each with its token; ack, release and extend
// take those tokens back. A token the library refuses (the lease ran out and another reader
// leased the message since, or it was never a lease) fails the whole call, which changes nothing,
// and the error names each refused token with why. dead only reads; requeue says, as mark does,
// which ids it acted on and which it left alone.
#include "tools/lease_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <perch/common/spool_handle.hpp>
#include "text/json.hpp"
#include "text/output.hpp"

namespace tools {
namespace {

using text::write_all;

// Builds the lease-related subcommands in two phases. Each command function registers its options
// on a CLI::App and returns a closure; the closure runs after parsing, opens the spool, makes its
// library call and turns the result into text or, with --json, into JSON lines. The two phases
// share a heap-allocated options object, filled by the parser and read by the closure. Values stay
// as text until the closure converts them, relying on the validators attached at registration. The
// commands hand their result to finish, except lease with messages in hand: it writes them itself
// so that it can undo what it could not print.
constexpr const char* kDefaultLeaseFor = "30s";

// Each of `tokens` once, in the order first given: what a call that counts a repeated token once
// acted on.
std::vector<spool::LeaseToken> each_once(const std::vector<spool::LeaseToken>& tokens) {
  std::vector<spool::LeaseToken> out;
  for (const auto& t : tokens) {
    // A linear search keeps the order of first appearance without needing an order or hash on
    // tokens: A B A gives A B. The cost grows with the square of the count, which suits a list
    // typed on a command line.
    if (std::ranges::find(out, t) == out.end()) out.push_back(t);
  }
  return out;
}

// The parser keeps a reference to `tokens` and fills it later, so the vector must outlive parsing;
// callers pass a member of their shared options. The validator sees each token by itself, before a
// closure converts the list with to_tokens.
void add_tokens(CLI::App& command, std::vector<std::string>& tokens) {
  command.add_option("TOKEN", tokens, "Lease tokens (ID.LEASE), as lease prints them")
      ->required()
      ->check(CLI::Validator(check_token, "TOKEN", "lease token"));
}

// A leased message as lease prints it: its lease, then what peek shows of a message. The lease
// is said for as long as it was asked, the one figure that does not move while the line is read.
std::string leased_entry(const spool::LeasedMessage& m, std::chrono::milliseconds lease_for,
                         bool json) {
  // The doubled braces are fmt's escape for a literal one, and message_members is spliced in bare,
  // so it must supply members without braces of its own. The token goes between quotes without
  // json_quote, so its text form must stay free of quotes, backslashes and control characters. The
  // trailing line feed makes each entry one complete JSON line.
  if (json) {
    return fmt::format(
        "{{{},\"headers\":{},\"token\":\"{}\",\"attempt\":{},\"lease_ends_ms\":{}}}\n",
        message_members(m.message), headers_json(m.headers), spool::to_string(m.token), m.attempt,
        m.lease_ends.time_since_epoch().count());
  }
  // The duration comes from the request and the end from the message itself, so the text gives
  // both a relative and an absolute figure. Heading, headers and body follow in the order
  // dead_entry uses too.
  return fmt::format("lease {}  attempt {}  for {}, until {}\n", spool::to_string(m.token),
                     m.attempt, human_millis(lease_for), utc_time(m.lease_ends)) +
         message_heading(m.message) + header_lines(m.headers) + indented(m.message.body);
}

// Options as typed. CLI11 runs its validators on values the user supplies, not on these initial
// ones, so the defaults must be texts that to_int64 and to_millis accept: the closure dereferences
// both conversions without a test.
struct LeaseOptions {
  std::string perch;
  std::string limit = "1";                   // checked by check_limit
  std::string lease_for = kDefaultLeaseFor;  // checked by check_lease_for
};

}  // namespace

// Each leased message is written on its own; when a write fails, the leases not written in full
// are given back at once, so that no lease is held that nobody was told of.
Run lease_command(CLI::App& command, const Global& global) {
  // Shared because the options are bound by reference now and read after this function has
  // returned: the closure's copy of the pointer keeps them alive in between. `global` is captured
  // by reference instead, so the caller's object must outlive the closure.
  auto o = std::make_shared<LeaseOptions>();
  add_perch(command, o->perch);
  command
      .add_option("--limit", o->limit,
                  "Lease at most N available messages, oldest first (1 by default)")
      ->check(CLI::Validator(check_limit, "N", "limit"));
  command
      .add_option("--for", o->lease_for,
                  std::string("How long each lease lasts: ") + kMillisForm +
                      "; more than zero, 30s by default")
      ->check(CLI::Validator(check_lease_for, "DURATION", "lease"));
  command.footer(
      "Each message leased is not handed out again (by lease, drain or another reader) until its "
      "lease ends; give its token to ack once the work is done, to release to give it back, or "
      "to extend for more time. A lease that ends unacknowledged makes the message available "
      "again, with the next attempt; after the spool's last attempt it is parked (see dead). "
      "With --json each message is one object on its line: id, from_id, body, created_at, "
      "headers, token, attempt, lease_ends_ms (Unix milliseconds).");
  // Most paths here return exit codes directly instead of going through finish, so this closure
  // needs its own reports and its own catch for exceptions.
  return [&global, o]() -> int {
    const std::string context = "lease " + o->perch;
    const Where at = where(global, o->perch, Kind::writes);
    try {
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
      if (!opened) {
        report(context, said(opened.error(), at));
        return kExitFailure;
      }
      const auto limit = static_cast<std::size_t>(*to_int64(o->limit));
      const auto lease_for = *to_millis(o->lease_for);
      // The leases are held once this succeeds, before anything is printed. From here on, a
      // message whose entry cannot be written has to be given back, or it stays withheld until its
      // lease ends.
      auto leased = opened->lease(limit, lease_for);
      if (!leased) {
        report(context, said(leased.error(), at));
        return kExitFailure;
      }
      // An empty result is a success. With --json it prints nothing at all, so a program reading
      // line by line sees zero objects rather than a sentence it cannot parse.
      if (leased->empty()) {
        return finish(context, Kind::writes,
                      [&] { return Outcome{global.json ? "" : "nothing pending\n"}; });
      }
      // Tokens whose entries write_all accepted in full; the failure report counts and names them,
      // since those leases stay with the reader.
      std::vector<spool::LeaseToken> written;
      for (std::size_t i = 0; i < leased->size(); ++i) {
        if (write_all(STDOUT_FILENO, leased_entry((*leased)[i], lease_for, global.json))) {
          written.push_back((*leased)[i].token);
          continue;
        }
        // Saved first: the allocations, formatting and library calls below may overwrite errno
        // before the message is built.
        const int error = errno;
        std::vector<spool::LeaseToken> rest;
        // Starts at i, not i + 1: the failed entry may have been partly written, so its token
        // cannot be taken as delivered. With five leases and a failure at i = 2, entries 0 and 1
        // count as written, and 2, 3 and 4 are given back.
        for (std::size_t j = i; j < leased->size(); ++j) rest.push_back((*leased)[j].token);
        std::string line = fmt::format("cannot write to standard output: {}; {} lease(s) written",
                                       std::strerror(error), written.size());
        if (!written.empty()) line += fmt::format(" ({})", tokens_text(written, " "));
        if (auto released = opened->release(rest); released) {
          line += fmt::format(", {} given back at once ({})", rest.size(), tokens_text(rest, " "));
        } else {
          // The release failed as well, so the line says until when the messages stay withheld.
          // The end shown is that of the first unwritten message, standing for the whole group.
          line += fmt::format(", {} not written and still leased until {} ({}): {}", rest.size(),
                              utc_time((*leased)[i].lease_ends), tokens_text(rest, " "),
                              said(released.error(), at));
        }
        report(context, line);
        // A failure even when the release succeeded: the caller asked for messages and did not get
        // all of them.
        return kExitFailure;
      }
      return kExitOk;
    } catch (const std::exception& e) {
      report(context, e.what());
      return kExitFailure;
    }
  };
}

namespace {

// Shared by ack, release and extend. ack registers no option for `duration` and does not read it;
// the other two set a default before registering theirs.
struct TokenOptions {
  std::string perch;
  std::vector<std::string> tokens;  // checked by check_token
  std::string duration;             // release: --delay; extend: --for
};

}  // namespace

// Passes the whole list to one library call, which is what makes it all or nothing; looping over
// tokens here would let some succeed before another is refused.
Run ack_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<TokenOptions>();
  add_perch(command, o->perch);
  add_tokens(command, o->tokens);
  command.footer(
      "All of the leases are acknowledged, or none: a token that is no longer the caller's (its "
      "lease ran out and the message was leased again since, or it was acknowledged or given "
      "back) is refused, named with why, and nothing is changed (exit 1). A lease past its end "
      "that nobody leased again is still honoured.");
  return [&global, o]() -> int {
    return finish("ack " + o->perch, Kind::writes, [&]() -> Outcome {
      const Where at = where(global, o->perch, Kind::writes);
      // Repeats are passed on as given; each_once is applied after success, for the report alone.
      // Giving the same token twice therefore reports one message acknowledged.
      const auto tokens = to_tokens(o->tokens);
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
      if (!opened) return failed(opened.error(), at);
      if (auto acked = opened->ack(tokens); !acked) return failed(acked.error(), at);
      const auto done_tokens = each_once(tokens);
      // Kept in words even with --json, because Output carries it beside the text to print.
      const std::string done =
          fmt::format("{} message(s) acknowledged and marked delivered", done_tokens.size());
      if (global.json) {
        return Output{fmt::format("{{\"acknowledged\":{}}}\n", tokens_json(done_tokens)), done};
      }
      return Output{fmt::format("acknowledged {} message(s): {}\n", done_tokens.size(),
                                tokens_text(done_tokens, " ")),
                    done};
    });
  };
}

Run release_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<TokenOptions>();
  // Must be set before the closure runs and must parse with to_millis, since CLI11 does not
  // validate a default. Zero is allowed here, unlike for a lease, hence check_delay instead of
  // check_lease_for.
  o->duration = "0";
  add_perch(command, o->perch);
  add_tokens(command, o->tokens);
  command
      .add_option("--delay", o->duration,
                  std::string("Make the messages available again only after this long: ") +
                      kMillisForm + "; 0 (the default): at once")
      ->check(CLI::Validator(check_delay, "DURATION", "delay"));
  command.footer(
      "Gives the leases back, all or none, as ack: each release counts as an attempt, and a "
      "message released on the spool's last attempt is parked instead (see dead and requeue).");
  return [&global, o]() -> int {
    return finish("release " + o->perch, Kind::writes, [&]() -> Outcome {
      const Where at = where(global, o->perch, Kind::writes);
      const auto tokens = to_tokens(o->tokens);
      const auto delay = *to_millis(o->duration);
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
      if (!opened) return failed(opened.error(), at);
      if (auto released = opened->release(tokens, delay); !released) {
        return failed(released.error(), at);
      }
      const auto done_tokens = each_once(tokens);
      const std::string done = fmt::format("{} lease(s) given back", done_tokens.size());
      if (global.json) {
        // The delay is included even when it is 0, so the object has the same members on each
        // successful call.
        return Output{fmt::format("{{\"released\":{},\"delay_ms\":{}}}\n", tokens_json(done_tokens),
                                  delay.count()),
                      done};
      }
      // A zero delay adds nothing to the sentence: two tokens give "released 2 message(s): ...",
      // while a longer delay puts ", available again in ..." before the colon.
      const std::string when =
          delay.count() == 0 ? "" : ", available again in " + human_millis(delay);
      return Output{fmt::format("released {} message(s){}: {}\n", done_tokens.size(), when,
                                tokens_text(done_tokens, " ")),
                    done};
    });
  };
}

Run extend_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<TokenOptions>();
  // The same constant as lease uses. The help texts of both commands spell out 30s by hand, so a
  // change to the constant has to be made there too.
  o->duration = kDefaultLeaseFor;
  add_perch(command, o->perch);
  add_tokens(command, o->tokens);
  command
      .add_option("--for", o->duration,
                  std::string("Renew the leases to end this long from now: ") + kMillisForm +
                      "; more than zero, 30s by default")
      ->check(CLI::Validator(check_lease_for, "DURATION", "lease"));
  command.footer(
      "A heartbeat for long work: renews the leases, all or none, as ack. A lease past its end "
      "that nobody leased again is renewed too.");
  return [&global, o]() -> int {
    return finish("extend " + o->perch, Kind::writes, [&]() -> Outcome {
      const Where at = where(global, o->perch, Kind::writes);
      const auto tokens = to_tokens(o->tokens);
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
      if (!opened) return failed(opened.error(), at);
      const auto lease_for = *to_millis(o->duration);
      // The library returns one end for the whole call, so a single time is reported for all
      // tokens. It is printed as returned rather than worked out here from the clock and
      // lease_for, which could differ from what was stored.
      auto ends = opened->extend(tokens, lease_for);
      if (!ends) return failed(ends.error(), at);
      const auto done_tokens = each_once(tokens);
      const std::string done =
          fmt::format("{} lease(s) extended until {}", done_tokens.size(), utc_time(*ends));
      if (global.json) {
        return Output{fmt::format("{{\"extended\":{},\"lease_ends_ms\":{}}}\n",
                                  tokens_json(done_tokens), ends->time_since_epoch().count()),
                      done};
      }
      return Output{
          fmt::format("extended {} lease(s) for {}, until {}: {}\n", done_tokens.size(),
                      human_millis(lease_for), utc_time(*ends), tokens_text(done_tokens, " ")),
          done};
    });
  };
}

namespace {

// `now` is passed in so that every entry of a listing is measured against the same instant. The
// JSON form ignores it and gives the absolute parking time.
std::string dead_entry(const spool::DeadLetter& d, spool::UnixMillis now, bool json) {
  if (json) {
    return fmt::format("{{{},\"headers\":{},\"attempts\":{},\"parked_at_ms\":{}}}\n",
                       message_members(d.message), headers_json(d.headers), d.attempts,
                       d.parked_at.time_since_epoch().count());
  }
  return message_heading(d.message) +
         fmt::format("  parked {} ({}) after {} attempt(s)\n", utc_time(d.parked_at),
                     human_from_now(d.parked_at, now), d.attempts) +
         header_lines(d.headers) + indented(d.message.body);
}

}  // namespace

// Differs from the other commands in using Kind::reads and look_only() where they use Kind::writes
// and existing_spool(), as listing parked messages changes nothing.
Run dead_command(CLI::App& command, const Global& global) {
  auto perch = std::make_shared<std::string>();
  add_perch(command, *perch);
  command.footer(
      "Parked messages ran out of attempts: they are kept, not handed out and not pending, until "
      "requeue makes them available again. With --json each is one object on its line: id, "
      "from_id, body, created_at, headers, attempts, parked_at_ms (Unix milliseconds).");
  return [&global, perch]() -> int {
    return finish("dead " + *perch, Kind::reads, [&]() -> Outcome {
      const Where at = where(global, *perch, Kind::reads);
      auto opened = spool::Spool::open(*perch, global.root_path(), look_only());
      if (!opened) return failed(opened.error(), at);
      auto parked = opened->dead_letters();
      if (!parked) return failed(parked.error(), at);
      // As peek: a listing ends quietly where the engine stops reading; the count reports it.
      if (auto count = opened->pending_count(); !count) return failed(count.error(), at);
      // Read once, after the spool has answered, and used for the whole listing.
      const spool::UnixMillis now = spool::now_millis();
      std::string out;
      // The listing is gathered in full before it is returned, so the error returns above leave no
      // partial output behind.
      for (const auto& d : *parked) out += dead_entry(d, now, global.json);
      if (!global.json && parked->empty()) out = "nothing parked\n";
      // No second text, unlike the commands that change the spool: there is no completed change to
      // describe.
      return Output{out};
    });
  };
}

namespace {

struct RequeueOptions {
  std::string perch;
  std::vector<std::string> ids;  // checked by check_int64
};

}  // namespace

// Unlike ack, a partial result is a success: ids that were not parked are listed in the output,
// and failure is kept for errors from the library.
Run requeue_command(CLI::App& command, const Global& global) {
  auto o = std::make_shared<RequeueOptions>();
  add_perch(command, o->perch);
  command.add_option("ID", o->ids, "Ids of parked messages")
      ->required()
      ->check(CLI::Validator(check_int64, "INT", "id"));
  command.footer(
      "The parked ones of the ids are made available again, their attempts counted from zero; "
      "the output says which were requeued and which were not parked (available, leased, "
      "delayed, delivered or not there), which is no error.");
  return [&global, o]() -> int {
    return finish("requeue " + o->perch, Kind::writes, [&]() -> Outcome {
      const Where at = where(global, o->perch, Kind::writes);
      std::vector<std::int64_t> ids;
      // The dereference relies on check_int64 having accepted each id during parsing.
      for (const auto& id : o->ids) ids.push_back(*to_int64(id));
      auto opened = spool::Spool::open(o->perch, global.root_path(), existing_spool());
      if (!opened) return failed(opened.error(), at);
      auto requeued = opened->requeue(ids);
      if (!requeued) return failed(requeued.error(), at);
      // Compares what was asked with what the library says it requeued: for ids 3 5 7 with 5
      // requeued, the text output reads "requeued 1 message(s): 5" and then "not parked: 3 7".
      const std::vector<std::int64_t> not_parked = left_over(ids, *requeued);
      const std::string done = fmt::format("{} message(s) requeued", requeued->size());
      if (global.json) {
        // Ids are integers, so they are joined bare as JSON numbers. Joining an empty list yields
        // nothing, which leaves a valid [] and keeps both members present.
        return Output{fmt::format("{{\"requeued\":[{}],\"not_parked\":[{}]}}\n",
                                  fmt::join(*requeued, ","), fmt::join(not_parked, ",")),
                      done};
      }
      std::string text = fmt::format("requeued {} message(s)", requeued->size());
      // The colon belongs to the list, so with no id requeued the line ends after "requeued 0
      // message(s)".
      if (!requeued->empty()) text += fmt::format(": {}", fmt::join(*requeued, " "));
      text += "\n";
      if (!not_parked.empty()) text += fmt::format("not parked: {}\n", fmt::join(not_parked, " "));
      return Output{text, done};
    });
  };
}

}  // namespace tools
