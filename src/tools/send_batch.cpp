// SPDX-License-Identifier: Apache-2.0
#include "tools/send_batch.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/message_check.hpp"
#include "text/json.hpp"
#include "tools/tool_common.hpp"

namespace tools {
namespace {

// Names the tool's own --json output carries that a send cannot set: a line of peek --json, dead
// --json or lease --json is taken as it is, so a listing of one perch can be sent to another.
constexpr std::string_view kIgnored[] = {"id",       "created_at",   "text",         "state",
                                         "attempts", "until_ms",     "parked_at_ms", "token",
                                         "attempt",  "lease_ends_ms"};

// Turns one parsed line into a message or the text of its first fault; read_batch puts the line
// number in front. Members are judged in the order given, then the two required names, then the
// headers and the message as a whole.
std::expected<spool::OutgoingMessage, std::string> message_of(const text::JsonObject& object) {
  spool::OutgoingMessage m;
  bool from = false;
  bool body = false;
  std::optional<std::string_view> delay_given;
  const auto needs = [](std::string_view name, std::string_view what) {
    return std::unexpected(fmt::format("{} must be {}", text::json_quote(name), what));
  };
  for (const text::JsonMember& member : object) {
    const std::string& name = member.name;
    const text::JsonValue& value = member.value;
    if (name == "from_id" || name == "body") {
      const std::string* s = value.string();
      if (s == nullptr) return needs(name, "a string");
      (name == "from_id" ? m.from_id : m.body) = *s;
      (name == "from_id" ? from : body) = true;
    } else if (name == "ttl_seconds") {
      const std::int64_t* n = value.integer();
      if (n == nullptr) return needs(name, "a whole number of seconds");
      m.options.ttl_seconds = *n;
    } else if (name == "delay_ms" || name == "delay") {
      // Set for either spelling, so whichever of the two comes second is refused instead of
      // quietly overriding the first.
      if (delay_given) {
        return std::unexpected(fmt::format("both \"delay_ms\" and \"delay\" are given: give one"));
      }
      delay_given = name;
      std::optional<std::chrono::milliseconds> delay;
      if (name == "delay_ms") {
        if (const std::int64_t* n = value.integer()) delay = std::chrono::milliseconds(*n);
        if (!delay) return needs(name, "a whole number of milliseconds");
      } else {
        // The string form goes through the command line's parser: "2h" gives 7200000 ms and "90"
        // means 90 seconds, while a delay_ms of 90 is 90 ms.
        if (const std::string* s = value.string()) delay = to_millis(*s);
        if (!delay) return needs(name, std::string("a duration: ") + kMillisForm);
      }
      // Both forms let a minus sign through, so "-5s" arrives here as -5000 ms; zero passes.
      if (delay->count() < 0) return needs(name, "at least zero");
      m.options.delay = *delay;
    } else if (name == "headers") {
      const text::JsonObject* headers = value.object();
      if (headers == nullptr) return needs(name, "an object of strings");
      for (const text::JsonMember& h : *headers) {
        const std::string* s = h.value.string();
        if (s == nullptr) return needs(name, "an object of strings");
        m.options.headers.push_back(spool::Header{h.name, *s});
      }
    } else if (std::ranges::find(kIgnored, name) == std::end(kIgnored)) {
      // A misspelt option ends the batch here; skipping it would send the message without what the
      // line asked for.
      return std::unexpected(fmt::format(
          "unknown name {}: a line holds from_id, body, and optionally ttl_seconds, delay_ms or "
          "delay, headers",
          text::json_quote(name)));
    }
  }
  // Flags and not emptiness decide this: a from_id of "" was given and passes, a line without the
  // name does not.
  if (!from) return needs("from_id", "given (\"\" for no sender)");
  if (!body) return needs("body", "given");
  // What send refuses before anything is opened, refused here by line.
  if (auto fault = header_fault(m.options.headers)) return std::unexpected(std::move(*fault));
  if (auto checked = spool::check_message(m.from_id, m.body); !checked) {
    return std::unexpected(checked.error().describe());
  }
  return m;
}

}  // namespace

// All or nothing: the first bad line drops what was gathered before it. Both vectors grow
// together, so messages[i] came from lines[i], which batch_refusal relies on. Empty input gives an
// empty batch.
std::expected<Batch, std::string> read_batch(std::string_view input) {
  Batch batch;
  std::size_t line = 0;
  for (std::size_t start = 0; start < input.size();) {
    ++line;
    std::size_t end = input.find('\n', start);
    // A last line without a line feed runs to the end of the input; start then lands past the size
    // and the loop ends.
    if (end == std::string_view::npos) end = input.size();
    const std::string_view text = input.substr(start, end - start);
    start = end + 1;
    // Tested after the count went up, so reported numbers match the input. The \r makes an empty
    // line with a CRLF ending blank too.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto object = text::read_json_object(text);
    if (!object) {
      return std::unexpected(
          fmt::format("line {}: not a JSON object as send --jsonl reads one: "
                      "{} (at byte {})",
                      line, object.error().reason, object.error().offset));
    }
    auto message = message_of(*object);
    if (!message) return std::unexpected(fmt::format("line {}: {}", line, message.error()));
    batch.messages.push_back(std::move(*message));
    batch.lines.push_back(line);
  }
  return batch;
}

std::string batch_refusal(const spool::SpoolError& error, const Batch& batch,
                          std::string described) {
  const auto* invalid = error.get_if<spool::InvalidArgument>();
  constexpr std::string_view kPrefix = "messages[";
  if (invalid == nullptr || !invalid->argument.starts_with(kPrefix)) return described;
  const std::string_view argument = invalid->argument;
  std::size_t index = 0;
  const char* first = argument.data() + kPrefix.size();
  const char* last = argument.data() + argument.size();
  const auto [end, ec] = std::from_chars(first, last, index);
  // The end is compared before it is read, and the index is checked before it is used to look up
  // the line.
  if (ec != std::errc() || end == last || *end != ']' || index >= batch.lines.size()) {
    return described;
  }
  // The line names the message; what follows its index names the part of it.
  const std::string part = fmt::format("messages[{}]", index);
  if (const auto at = described.find(part); at != std::string::npos) {
    // A dot after the index goes too, so "messages[2].body" leaves "body". If the index ends the
    // text, compare gets a position equal to the size, which it accepts, and nothing is added.
    const std::size_t length = part.size() + (described.compare(at + part.size(), 1, ".") == 0);
    described.erase(at, length);
  }
  return fmt::format("line {}: {}", batch.lines[index], described);
}

}  // namespace tools
