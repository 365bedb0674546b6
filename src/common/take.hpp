// Taking messages as values, each marked delivered only once its handler is done with it.
// Internal for now; it opens and closes its own connection like the other operations.
//
// A take runs inside the drain's write transaction: it deletes expired rows, selects up to
// `limit` pending messages oldest first, hands them to the handler one by one, marks those the
// handler accepted, and commits only then. The write lock is held while the handler runs, so a
// handler should be short (write the message out, enqueue it); other writers wait for it up to
// the busy timeout. Concurrent takes never hand one message to two handlers, but a process that
// dies after its handler accepted and before the commit leaves that message pending, to be
// handed out again: at least once, not exactly once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>

#include <perch/common/delivery.hpp>
#include <perch/common/spool_error.hpp>

namespace common::spool {

inline constexpr std::size_t kTakeAll = std::numeric_limits<std::size_t>::max();

// Called with each selected message, its index (from 0) and the number selected. True: done
// with it, mark it delivered. False: leave it pending, and hand out nothing more.
using TakeHandler =
    std::function<bool(const PendingMessage& message, std::size_t index, std::size_t count)>;

struct Taken {
  std::size_t selected = 0;  // messages selected for the handler
  std::size_t marked = 0;    // of those, the ones it accepted, now marked delivered
};

// Takes up to `limit` pending messages, oldest first, through `handler`. What the handler
// accepted before it refused one (or threw) is marked; the refused message and those after it
// stay pending. An exception from the handler is rethrown once the accepted ones are committed.
// Rows that cannot be read (another storage class, text that is not UTF-8) are left out and stay
// pending. On an error nothing is marked, though the handler may have seen messages by then.
[[nodiscard]] std::expected<Taken, SpoolError> take(std::string_view perch,
                                                    const std::filesystem::path& spool_root,
                                                    std::size_t limit, const TakeHandler& handler);

}  // namespace common::spool
