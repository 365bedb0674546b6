// SPDX-License-Identifier: Apache-2.0
// Byte-driven sequences of sends, leases, acknowledgements, releases, renewals, requeues, takes,
// drains and looks on two Spools kept open on one file (two readers, each with its own
// max_attempts), under a clock the input moves. Each result is checked against a model of every
// message's state: a message is handed out only while available and to one holder at a time; a
// token is honoured exactly while it is the message's current lease, and otherwise refused with
// the documented reason, changing nothing; attempts park a message after max_attempts and a
// requeue counts them from zero; the counts match; nothing is ever lost.
// lease_model_seeds.py writes the hand-made seeds in the order this target reads its input: a
// change to that order needs them written again.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <perch/common/delivery.hpp>
#include <perch/common/lease.hpp>
#include <perch/common/spool_handle.hpp>
#if !defined(PERCH_LEASE_MODEL_ROOT)
#include "scratch.hpp"
#endif

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using std::chrono::milliseconds;

// A test may run the model on another root (a server's, which it empties before each input),
// with a check of its own that tells where the model and the spool parted.
#if defined(PERCH_LEASE_MODEL_ROOT)
const fs::path& scratch_root() { return PERCH_LEASE_MODEL_ROOT(); }
#else
const fs::path& scratch_root() { return perch_fuzz::scratch_root("perch-fuzz-lease-"); }
#endif

#if !defined(PERCH_LEASE_MODEL_CHECK)
void check(bool holds) {
  if (!holds) __builtin_trap();
}
#endif

// A message as the model keeps it; `state` and the columns beside it follow message_states.
enum State : int { kAvailable = 0, kLeased = 1, kDelayed = 2, kParked = 3 };

struct Message {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::vector<spool::Header> headers;  // sorted by key, as they are handed out
  bool delivered = false;
  int state = kAvailable;
  std::int64_t due = 0;       // lease end, delay end, or when parked
  bool last_attempt = false;  // the lease held is the last allowed: parked once it runs out
  std::int64_t attempts = 0;
  std::int64_t leases = 0;
  std::int64_t holder = 0;  // the lease that may still act on it; 0: none
};

struct Model {
  std::map<std::int64_t, Message> messages;  // every row the file should hold, by id
  std::int64_t next_id = 1;

  // Leases that ran out and delays that passed by `now` take their next state. Each call of the
  // library judges so at its clock, so settling eagerly at every step is the same.
  void settle(std::int64_t now) {
    for (auto& [id, m] : messages) {
      if (m.delivered || (m.state != kLeased && m.state != kDelayed) || m.due > now) continue;
      if (m.state == kLeased && m.last_attempt) {
        m.state = kParked;  // parked when the lease ended
      } else {
        m.state = kAvailable;
        m.due = 0;
      }
    }
  }

  std::vector<std::int64_t> with_state(int state) const {
    std::vector<std::int64_t> ids;
    for (const auto& [id, m] : messages) {
      if (!m.delivered && m.state == state) ids.push_back(id);
    }
    return ids;
  }

  // Why `token` is not the current lease of its message, as LeaseRefused words it; none when it is.
  std::optional<std::string> refusal(spool::LeaseToken token) const {
    const auto it = messages.find(token.id);
    if (it == messages.end()) return "is not in the spool";
    const Message& m = it->second;
    if (m.delivered) return "was delivered";
    if (m.leases == 0) return "was never leased";
    if (token.lease <= 0 || token.lease > m.leases) {
      return "was never leased with that token (its last lease is " + std::to_string(m.leases) +
             ")";
    }
    if (token.lease < m.leases)
      return "was leased again since (lease " + std::to_string(m.leases) + ")";
    if (m.holder != token.lease) return "was given back (released or requeued) since";
    return std::nullopt;
  }

  // Hands out `id` (lease, take or drain): it must be available now.
  Message& hand_out(std::int64_t id, const spool::PendingMessage& got) {
    const auto it = messages.find(id);
    check(it != messages.end());
    Message& m = it->second;
    check(!m.delivered && m.state == kAvailable);
    check(got.id == id && got.from_id == m.from_id && got.body == m.body &&
          got.created_at == m.created_at);
    return m;
  }
};

spool::UnixMillis at(std::int64_t ms) { return spool::UnixMillis(milliseconds(ms)); }

// The refusals a LeaseRefused gives, in its order.
using Refusals = std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>;

// What the model expects of an ack, release or extend of `tokens`: the distinct tokens' refusals
// in the order first given (empty: every one is held), and the ids they hold.
std::pair<Refusals, std::vector<std::int64_t>> judge(const Model& model,
                                                     const std::vector<spool::LeaseToken>& tokens) {
  Refusals refused;
  std::vector<std::int64_t> held;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (const spool::LeaseToken& t : tokens) {
    if (!seen.insert({t.id, t.lease}).second) continue;
    if (auto why = model.refusal(t)) {
      refused.emplace_back(t.id, t.lease, std::move(*why));
    } else {
      held.push_back(t.id);
    }
  }
  return {refused, held};
}

void check_refused(const spool::SpoolError& error, const Refusals& expected) {
  const auto* refused = error.get_if<spool::LeaseRefused>();
  check(refused != nullptr && refused->refused.size() == expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = refused->refused[i];
    check(std::tie(e.id, e.lease, e.reason) ==
          std::tie(std::get<0>(expected[i]), std::get<1>(expected[i]), std::get<2>(expected[i])));
  }
}

constexpr std::int64_t kLeaseFors[] = {1, 5, 100, 1000};
constexpr std::int64_t kSteps[] = {0, 1, 4, 5, 99, 100, 1000, 60000};

// The parts of a send the input picks: a valid message, or one with a single fault.
struct Outgoing {
  spool::OutgoingMessage message;
  std::vector<spool::Header> sorted;  // its headers as they come back
  bool valid = true;
};

Outgoing make_message(FuzzedDataProvider& in) {
  Outgoing out;
  spool::OutgoingMessage& m = out.message;
  m.from_id = "s" + std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
  m.body = in.ConsumeRandomLengthString(12);
  for (char& c : m.body) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  const std::int64_t delays[] = {0, 0, 1, 5, 100, 2000};
  m.options.delay = milliseconds(delays[in.ConsumeIntegralInRange<int>(0, 5)]);
  static const char* const kKeys[] = {"a", "b", "correlation-id", "reply-to", "k\xC3\xA9"};
  const unsigned mask = in.ConsumeIntegralInRange<unsigned>(0, 31);
  for (unsigned i = 0; i < 5; ++i) {
    if ((mask >> i & 1U) == 0) continue;
    m.options.headers.push_back({kKeys[4 - i], in.ConsumeRandomLengthString(6)});
    for (char& c : m.options.headers.back().value) {
      c = static_cast<char>(' ' + static_cast<unsigned char>(c) % 90);
    }
  }
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    out.valid = false;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        m.options.delay = milliseconds(-1);
        break;
      case 1:
        m.options.headers.push_back({"", "v"});
        break;
      case 2:
        m.options.headers.push_back({"x=y", "v"});
        break;
      case 3:
        m.options.headers.push_back({"a\x01", "v"});
        break;
      case 4:
        m.options.headers.push_back({"v", "\xFF"});
        break;
      default:  // a body that is not UTF-8
        m.body += "\xC3";
        break;
    }
    if (in.ConsumeBool() && !m.options.headers.empty()) {
      m.options.headers.push_back(m.options.headers.front());  // a key twice
    }
  }
  out.sorted = m.options.headers;
  std::ranges::sort(out.sorted, {}, &spool::Header::key);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fs::path& root = scratch_root();
#if !defined(PERCH_LEASE_MODEL_ROOT)
  std::error_code ec;
  fs::remove_all(root / "p", ec);
#endif

  std::int64_t now = 1'700'000'000'000 + in.ConsumeIntegralInRange<std::int64_t>(0, 1999);
  const std::int64_t attempt_limits[] = {1, 2, 3, 0, -1, 5};
  std::int64_t max_attempts[2] = {};
  std::optional<spool::Spool> readers[2];
  for (int r = 0; r < 2; ++r) {
    max_attempts[r] = attempt_limits[in.ConsumeIntegralInRange<int>(0, 5)];
    spool::SpoolOptions options;
    options.durability = spool::Durability::normal;  // the model's checks need no sync
    options.max_attempts = max_attempts[r];
    options.clock = [&now] { return at(now); };
    auto opened = spool::Spool::open("p", root, options);
    check(opened.has_value());
    readers[r].emplace(std::move(*opened));
  }

  Model model;
  std::vector<spool::LeaseToken> seen_tokens;  // every token handed out, current or stale
  const auto some_tokens = [&] {
    std::vector<spool::LeaseToken> tokens;
    const int n = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < n; ++i) {
      if (!seen_tokens.empty() && in.ConsumeIntegralInRange<int>(0, 3) != 0) {
        // Mostly recent ones, which are the likeliest to be current.
        const std::size_t back = in.ConsumeIntegralInRange<std::size_t>(
            0, std::min<std::size_t>(seen_tokens.size() - 1, 7));
        tokens.push_back(seen_tokens[seen_tokens.size() - 1 - back]);
      } else {  // made up
        tokens.push_back({in.ConsumeIntegralInRange<std::int64_t>(-1, model.next_id + 1),
                          in.ConsumeIntegralInRange<std::int64_t>(-1, 4)});
      }
    }
    return tokens;
  };
  const auto check_lease_of = [&](const spool::LeasedMessage& got, std::int64_t ends) {
    const Message& m = model.messages.at(got.message.id);
    check(got.headers == m.headers && got.attempt == m.attempts &&
          got.token == spool::LeaseToken{got.message.id, m.leases} && got.lease_ends == at(ends));
  };

  // Every undelivered message as the model has it, nothing lost: the available ones as peek_all
  // lists them, every one with its state as peek_states gives it.
  const auto check_looks = [&](spool::Spool& reader) {
    const auto available = model.with_state(kAvailable);
    const auto listed = reader.peek_all();
    check(listed.has_value() && listed->size() == available.size());
    for (std::size_t i = 0; i < available.size(); ++i) {
      check((*listed)[i].id == available[i]);
    }
    const auto states = reader.peek_states();
    check(states.has_value());
    std::size_t i = 0;
    for (const auto& [id, m] : model.messages) {
      if (m.delivered) continue;
      check(i < states->size());
      const spool::MessageStatus& s = (*states)[i++];
      check(s.message.id == id && s.message.from_id == m.from_id && s.message.body == m.body &&
            s.message.created_at == m.created_at && s.headers == m.headers &&
            static_cast<int>(s.state) == m.state && s.attempts == m.attempts);
      check(m.state == kAvailable ? !s.until.has_value() : s.until == at(m.due));
    }
    check(i == states->size());
  };
  // pending_count and stats: the counts of the model's states.
  const auto check_counts = [&](spool::Spool& reader) {
    const auto count = reader.pending_count();
    check(count.has_value() &&
          *count == static_cast<std::int64_t>(model.with_state(kAvailable).size()));
    const auto stats = reader.stats();
    check(stats.has_value());
    std::int64_t counts[4] = {};
    std::int64_t delivered = 0;
    std::optional<std::int64_t> oldest;
    for (const auto& [id, m] : model.messages) {
      if (m.delivered) {
        ++delivered;
        continue;
      }
      ++counts[m.state];
      if (m.state == kAvailable && !oldest) oldest = m.created_at;
    }
    check(stats->pending == counts[kAvailable] && stats->in_flight == counts[kLeased] &&
          stats->delayed == counts[kDelayed] && stats->parked == counts[kParked] &&
          stats->delivered == delivered && stats->expired == 0 &&
          stats->oldest_pending_created_at == oldest);
  };

  for (int step = 0; step < 40 && in.remaining_bytes() > 0; ++step) {
    model.settle(now);
    const int r = in.ConsumeIntegralInRange<int>(0, 1);
    spool::Spool& reader = *readers[r];
    switch (in.ConsumeIntegralInRange<int>(0, 13)) {
      case 0: {  // send: plain, delayed, with headers, or refused
        const Outgoing out = make_message(in);
        const spool::OutgoingMessage& m = out.message;
        const auto sent = reader.send(m.from_id, m.body, m.options);
        check(sent.has_value() == out.valid);
        if (!sent) {
          check(sent.error().is<spool::InvalidArgument>() || sent.error().is<spool::InvalidText>());
          break;
        }
        check(*sent == model.next_id);
        Message& added = model.messages[*sent];
        added = {m.from_id, m.body, now / 1000, out.sorted};
        if (m.options.delay.count() > 0) {
          added.state = kDelayed;
          added.due = now + m.options.delay.count();
        }
        model.next_id = *sent + 1;
        break;
      }
      case 1: {  // send_many: all or none
        std::vector<Outgoing> batch;
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i) batch.push_back(make_message(in));
        std::vector<spool::OutgoingMessage> messages;
        bool valid = true;
        for (const Outgoing& o : batch) {
          messages.push_back(o.message);
          valid = valid && o.valid;
        }
        const auto sent = reader.send_many(messages);
        check(sent.has_value() == valid);
        if (!sent) {
          check(sent.error().is<spool::InvalidArgument>());
          break;
        }
        check(sent->size() == batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
          check((*sent)[i] == model.next_id);
          const spool::OutgoingMessage& m = batch[i].message;
          Message& added = model.messages[(*sent)[i]];
          added = {m.from_id, m.body, now / 1000, batch[i].sorted};
          if (m.options.delay.count() > 0) {
            added.state = kDelayed;
            added.due = now + m.options.delay.count();
          }
          ++model.next_id;
        }
        break;
      }
      case 2: {  // lease: the oldest available, each to this reader alone
        const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        const std::int64_t lease_for = in.ConsumeIntegralInRange<int>(0, 7) == 0
                                           ? 0
                                           : kLeaseFors[in.ConsumeIntegralInRange<int>(0, 3)];
        const auto leased = reader.lease(limit, milliseconds(lease_for));
        if (lease_for == 0) {
          check(!leased && leased.error().is<spool::InvalidArgument>());
          break;
        }
        check(leased.has_value());
        const auto available = model.with_state(kAvailable);
        check(leased->size() == std::min(limit, available.size()));
        for (std::size_t i = 0; i < leased->size(); ++i) {
          const spool::LeasedMessage& got = (*leased)[i];
          check(got.message.id == available[i]);
          Message& m = model.hand_out(available[i], got.message);
          m.state = kLeased;
          m.due = now + lease_for;
          ++m.attempts;
          ++m.leases;
          m.holder = m.leases;
          m.last_attempt = max_attempts[r] > 0 && m.attempts >= max_attempts[r];
          check_lease_of(got, m.due);
          seen_tokens.push_back(got.token);
        }
        break;
      }
      case 3: {  // ack
        const auto tokens = some_tokens();
        const auto [refused, held] = judge(model, tokens);
        const auto acked = reader.ack(tokens);
        check(acked.has_value() == refused.empty());
        if (!acked) {
          check_refused(acked.error(), refused);
          break;
        }
        for (const std::int64_t id : held) {
          Message& m = model.messages.at(id);
          m = Message{m.from_id, m.body, m.created_at, m.headers, true};
        }
        break;
      }
      case 4: {  // release, at once or after a delay; the last attempt parks
        const auto tokens = some_tokens();
        const std::int64_t delays[] = {0, 0, 1, 50, -1};
        const std::int64_t delay = delays[in.ConsumeIntegralInRange<int>(0, 4)];
        const auto [refused, held] = judge(model, tokens);
        const auto released = reader.release(tokens, milliseconds(delay));
        if (delay < 0) {
          check(!released && released.error().is<spool::InvalidArgument>());
          break;
        }
        check(released.has_value() == refused.empty());
        if (!released) {
          check_refused(released.error(), refused);
          break;
        }
        for (const std::int64_t id : held) {
          Message& m = model.messages.at(id);
          if (m.last_attempt) {
            m.state = kParked;
            m.due = now;
          } else {
            m.state = delay > 0 ? kDelayed : kAvailable;
            m.due = delay > 0 ? now + delay : 0;
          }
          m.last_attempt = false;
          m.holder = 0;
        }
        break;
      }
      case 5: {  // extend: renews a current lease, one past its end too
        const auto tokens = some_tokens();
        const std::int64_t lease_for = in.ConsumeIntegralInRange<int>(0, 7) == 0
                                           ? 0
                                           : kLeaseFors[in.ConsumeIntegralInRange<int>(0, 3)];
        const auto [refused, held] = judge(model, tokens);
        const auto extended = reader.extend(tokens, milliseconds(lease_for));
        if (lease_for == 0) {
          check(!extended && extended.error().is<spool::InvalidArgument>());
          break;
        }
        check(extended.has_value() == refused.empty());
        if (!extended) {
          check_refused(extended.error(), refused);
          break;
        }
        check(*extended == at(now + lease_for));
        for (const std::int64_t id : held) {
          Message& m = model.messages.at(id);
          m.state = kLeased;
          m.due = now + lease_for;
        }
        break;
      }
      case 6: {  // requeue: the parked ones of the ids, each once, attempts from zero
        std::vector<std::int64_t> ids;
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        const auto parked = model.with_state(kParked);
        for (int i = 0; i < n; ++i) {
          if (!parked.empty() && in.ConsumeBool()) {
            ids.push_back(parked[in.ConsumeIntegralInRange<std::size_t>(0, parked.size() - 1)]);
          } else {
            ids.push_back(in.ConsumeIntegralInRange<std::int64_t>(-1, model.next_id));
          }
        }
        std::vector<std::int64_t> expected;
        for (const std::int64_t id : ids) {
          const auto it = model.messages.find(id);
          if (it == model.messages.end() || it->second.delivered || it->second.state != kParked) {
            continue;
          }
          if (std::ranges::find(expected, id) == expected.end()) expected.push_back(id);
        }
        const auto requeued = reader.requeue(ids);
        check(requeued.has_value() && *requeued == expected);
        for (const std::int64_t id : expected) {
          Message& m = model.messages.at(id);
          m.state = kAvailable;
          m.due = 0;
          m.last_attempt = false;
          m.attempts = 0;
          m.holder = 0;
        }
        break;
      }
      case 7: {  // dead_letters, oldest first, up to a limit
        const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 5);
        const auto parked = model.with_state(kParked);
        const auto letters = reader.dead_letters(limit);
        check(letters.has_value() && letters->size() == std::min(limit, parked.size()));
        for (std::size_t i = 0; i < letters->size(); ++i) {
          const spool::DeadLetter& d = (*letters)[i];
          const Message& m = model.messages.at(parked[i]);
          check(d.message.id == parked[i] && d.message.body == m.body && d.headers == m.headers &&
                d.attempts == m.attempts && d.parked_at == at(m.due));
        }
        break;
      }
      case 8: {  // take: what the handler accepted before it refused one is delivered
        const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        const std::size_t accept = in.ConsumeIntegralInRange<std::size_t>(0, 4);
        const auto available = model.with_state(kAvailable);
        std::vector<std::int64_t> accepted;
        const auto taken =
            reader.take(limit, [&](spool::PendingMessage& m, std::size_t i, std::size_t) {
              check(i < available.size() && m.id == available[i]);
              model.hand_out(m.id, m);
              if (i >= accept) return false;
              accepted.push_back(m.id);
              return true;
            });
        check(taken.has_value());
        check(taken->selected == std::min(limit, available.size()) &&
              taken->marked == accepted.size());
        for (const std::int64_t id : accepted) model.messages.at(id).delivered = true;
        break;
      }
      case 9: {  // drain one
        const auto available = model.with_state(kAvailable);
        const auto drained = reader.drain_one();
        check(drained.has_value() && drained->has_value() == !available.empty());
        if (available.empty()) break;
        Message& m = model.messages.at(available.front());
        check(!m.delivered && m.state == kAvailable &&
              **drained == spool::text_form(m.from_id, m.body));
        m.delivered = true;
        break;
      }
      case 10: {  // drain all
        const auto available = model.with_state(kAvailable);
        const auto drained = reader.drain_all();
        check(drained.has_value() && drained->size() == available.size());
        for (std::size_t i = 0; i < available.size(); ++i) {
          Message& m = model.messages.at(available[i]);
          check((*drained)[i] == spool::text_form(m.from_id, m.body));
          m.delivered = true;
        }
        break;
      }
      case 11:  // peek_all and peek_states
        check_looks(reader);
        break;
      case 12:  // pending_count and stats
        check_counts(reader);
        break;
      case 13: {  // the clock moves on, often to just a lease's or a delay's end
        now += kSteps[in.ConsumeIntegralInRange<int>(0, 7)];
        break;
      }
    }
  }
  // Whatever the steps were, both readers see every message where the model has it.
  model.settle(now);
  for (auto& reader : readers) {
    check_looks(*reader);
    check_counts(*reader);
  }
  return 0;
}
