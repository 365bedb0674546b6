// perch-spool: the operator's look into a perch's mailbox, and a plain client of the spool for
// scripts. Every subcommand is one library call; nothing here touches the database itself.
//
// Exit status: 0 on success, 2 for a command line that is refused (nothing is opened or created
// then), 1 for a spool error, whose description goes to standard error as one line.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <perch/common/clock.hpp>
#include <perch/common/delivery.hpp>
#include <perch/common/perch_name.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include "common/utf8.hpp"

namespace {

namespace spool = common::spool;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string root;
  bool json = false;
  std::string perch;
  bool all = false;
  std::vector<std::string> ids;  // checked by check_int64, converted by to_int64
  std::string from;
  std::string ttl = "0";
  std::optional<std::string> body;
};

// --- Rendering.

void append_hex_escape(std::string& out, unsigned char c, const char* form) {
  out += fmt::format(fmt::runtime(form), static_cast<unsigned>(c));
}

// A JSON string literal. Texts from the spool are valid UTF-8, so only quotes, backslashes and
// control characters need escaping; line feeds survive as \n.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_hex_escape(out, c, "\\u{:04x}");
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Text shown to a person: control characters other than line feed and tab are made visible, so
// a message cannot move the cursor or recolour the operator's terminal.
std::string printable(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // NOLINTNEXTLINE(bugprone-branch-clone): a kept line feed is plain text, on purpose
    if (c == '\n' && keep_line_feeds) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      append_hex_escape(out, c, "\\x{:02x}");
    } else {
      out += ch;
    }
  }
  return out;
}

// Each line of `text`, indented, for the body of a listed message.
std::string indented(std::string_view text) {
  if (text.empty()) return "    (empty body)\n";
  std::string out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += "    " + printable(text.substr(start, end - start), false) + "\n";
    start = end + 1;
  }
  return out;
}

std::string utc_time(std::int64_t unix_seconds) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(unix_seconds);
  char text[64];
  if (::gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "not a representable time";
  }
  return text;
}

std::string sender(std::string_view from_id) {
  return from_id.empty() ? "(no sender)" : "from " + printable(from_id, false);
}

// --- Output that must not be lost silently.

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line on standard error: whatever the description holds, it cannot break the line.
void report(std::string_view context, std::string_view description) {
  const std::string line = fmt::format("perch-spool: {}: {}\n", printable(context, false),
                                       printable(description, false));
  (void)write_all(STDERR_FILENO, line);
}

// What a command hands back: the text for standard output and how many messages it took out of
// the spool (those are lost if the text cannot be written), or the description of its failure.
struct Output {
  std::string text;
  std::size_t drained = 0;
};
using Outcome = std::expected<Output, std::string>;

Outcome failed(const spool::SpoolError& error) { return std::unexpected(error.describe()); }

// A whole decimal number that fits in 64 bits, or nothing. The command line's own integer
// parsing clamps what does not fit, which would mark or expire a message nobody named.
std::optional<std::int64_t> to_int64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// --- The subcommands.

Outcome run_count(const Options& o) {
  auto count = spool::pending_count(o.perch, o.root);
  if (!count) return failed(count.error());
  if (o.json) {
    return Output{fmt::format("{{\"perch\":{},\"pending\":{}}}\n", json_string(o.perch), *count)};
  }
  return Output{fmt::format("{}: {} pending\n", printable(o.perch, false), *count)};
}

Outcome run_peek(const Options& o) {
  auto messages = spool::peek_all(o.perch, o.root);
  if (!messages) return failed(messages.error());
  // A listing ends quietly where the engine stops reading, so a damaged file would look like an
  // empty mailbox. The count reads every row and does report it; it changes nothing.
  if (auto count = spool::pending_count(o.perch, o.root); !count) return failed(count.error());
  std::string out;
  for (const auto& m : *messages) {
    if (o.json) {
      out += fmt::format("{{\"id\":{},\"from_id\":{},\"body\":{},\"created_at\":{}}}\n", m.id,
                         json_string(m.from_id), json_string(m.body), m.created_at);
    } else {
      out += fmt::format("#{}  {}  created {} ({})\n", m.id, sender(m.from_id),
                         utc_time(m.created_at), m.created_at);
      out += indented(m.body);
    }
  }
  if (!o.json && messages->empty()) out = "nothing pending\n";
  return Output{out};
}

std::string render_drained(const Options& o, const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (o.json) {
      out += json_string(texts[i]) + "\n";
    } else {
      out += fmt::format("--- message {} of {} ---\n{}\n", i + 1, texts.size(),
                         printable(texts[i], true));
    }
  }
  if (!o.json && texts.empty()) out = "nothing pending\n";
  return out;
}

Outcome run_drain(const Options& o) {
  std::vector<std::string> texts;
  if (o.all) {
    auto drained = spool::drain_all(o.perch, o.root);
    if (!drained) return failed(drained.error());
    texts = std::move(*drained);
  } else {
    auto drained = spool::drain_one(o.perch, o.root);
    if (!drained) return failed(drained.error());
    if (*drained) texts.push_back(std::move(**drained));
  }
  return Output{render_drained(o, texts), texts.size()};
}

Outcome run_mark(const Options& o) {
  std::vector<std::int64_t> ids;
  for (const auto& id : o.ids) ids.push_back(*to_int64(id));
  if (auto marked = spool::mark_delivered(o.perch, ids, o.root); !marked) {
    return failed(marked.error());
  }
  if (o.json) return Output{fmt::format("{{\"marked\":[{}]}}\n", fmt::join(ids, ","))};
  return Output{fmt::format("marked delivered: {}\n", fmt::join(ids, " "))};
}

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

Outcome run_send(const Options& o) {
  std::string body;
  if (o.body) {
    body = *o.body;
  } else {
    auto read = read_standard_input();
    if (!read) return std::unexpected(read.error());
    body = std::move(*read);
  }
  auto id = spool::send_message(o.perch, o.root, o.from, body, *to_int64(o.ttl));
  if (!id) return failed(id.error());
  if (o.json) return Output{fmt::format("{{\"id\":{}}}\n", *id)};
  return Output{fmt::format("sent message {} to {}\n", *id, printable(o.perch, false))};
}

// --- The command line.

// The engine takes paths as UTF-8 only; refusing here keeps a bad root from being half created.
std::string check_root(std::string& root) {
  if (const auto at = spool::utf8::first_invalid(root)) {
    return fmt::format("the spool root is not valid UTF-8 (byte {})", *at);
  }
  return {};
}

// Refused names never reach the library, so nothing is created for them.
std::string check_perch(std::string& perch) {
  if (const auto at = spool::utf8::first_invalid(perch)) {
    return fmt::format("invalid perch name: not valid UTF-8 (byte {})", *at);
  }
  if (auto ok = spool::check_perch_name(perch); !ok) return ok.error().describe();
  return {};
}

std::string check_int64(std::string& text) {
  if (!to_int64(text)) return fmt::format("{:?} is not a whole number in 64 bits", text);
  return {};
}

CLI::Option* add_perch(CLI::App& command, Options& o) {
  return command.add_option("PERCH", o.perch, "The perch whose spool to use (one plain name)")
      ->required()
      ->check(CLI::Validator(check_perch, "PERCH", "perch name"));
}

}  // namespace

// What can escape is CLI11's error for a badly declared option (the tool's tests would fail) and
// running out of memory before anything is opened; either ends the process, as it should.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // A closed standard output must come back as a write error we can report, not kill us after
  // a drain has already marked its messages delivered.
  std::signal(SIGPIPE, SIG_IGN);

  Options o;
  CLI::App app{
      "Look into and work a perch's message spool: ROOT/PERCH/spool.db.\n"
      "Every command opens the spool, creating it when missing."};
  app.name("perch-spool");
  app.require_subcommand(1);
  app.fallthrough();
  app.add_option("--root", o.root, "The spool root: the directory holding one folder per perch")
      ->required()
      ->check(CLI::Validator(check_root, "DIR", "spool root"));
  app.add_flag("--json", o.json, "Machine-readable output, one JSON value per line");

  auto* count = app.add_subcommand("count", "Print how many messages are pending");
  add_perch(*count, o);

  auto* peek = app.add_subcommand(
      "peek", "List the pending messages (id, sender, body, creation time) without taking any");
  add_perch(*peek, o);

  auto* drain = app.add_subcommand(
      "drain", "Take the oldest pending message and mark it delivered; prints its text");
  add_perch(*drain, o);
  drain->add_flag("--all", o.all, "Take every pending message, oldest first");

  auto* mark = app.add_subcommand("mark", "Mark the given message ids delivered, all or none");
  add_perch(*mark, o);
  mark->add_option("ID", o.ids, "Message ids to mark")
      ->required()
      ->check(CLI::Validator(check_int64, "INT", "id"));

  auto* send = app.add_subcommand("send", "Write one message into the perch's spool");
  add_perch(*send, o);
  send->add_option("--from", o.from, "The sender's id (empty: no one to reply to)")->required();
  send->add_option("--ttl", o.ttl, "Seconds until the message expires (0 or less: never)")
      ->check(CLI::Validator(check_int64, "SECONDS", "ttl"));
  send->add_option("BODY", o.body, "The message text; read from standard input when absent");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    (void)write_all(STDERR_FILENO, fmt::format("perch-spool: {}\nRun with --help for more "
                                               "information.\n",
                                               e.what()));
    return kExitUsage;
  }

  CLI::App* chosen = app.get_subcommands().front();
  const std::string context = chosen->get_name() + " " + o.perch;
  Outcome outcome;
  try {
    if (chosen == count) {
      outcome = run_count(o);
    } else if (chosen == peek) {
      outcome = run_peek(o);
    } else if (chosen == drain) {
      outcome = run_drain(o);
    } else if (chosen == mark) {
      outcome = run_mark(o);
    } else {
      outcome = run_send(o);
    }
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
    report(context, outcome->drained > 0
                        ? fmt::format("{} drained message(s) are marked delivered but could not be "
                                      "written to standard output: {}",
                                      outcome->drained, std::strerror(error))
                        : fmt::format("cannot write to standard output: {}", std::strerror(error)));
    return kExitFailure;
  }
  return kExitOk;
}
