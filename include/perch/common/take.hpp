// SPDX-License-Identifier: Apache-2.0
// Taking messages as values: what a Spool's take hands its handler, and what it reports.
//
// A take runs inside the drain's write transaction: it deletes expired messages, selects up to
// `limit` pending ones oldest first, hands them to the handler one by one, marks those the
// handler accepted, and commits only then. The write lock is held while the handler runs, so
// keep the handler short (write the message out, enqueue it): other writers wait for it up to
// their busy timeout, then fail. Concurrent takes never hand one message to two handlers; a
// process that dies after its handler accepted and before the commit leaves the message
// pending, to be handed out again: at least once, never lost.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstddef>
#include <functional>
#include <limits>

#include <perch/common/delivery.hpp>

namespace common::spool {

// A limit that takes every pending message.
inline constexpr std::size_t kTakeAll = std::numeric_limits<std::size_t>::max();

// Called with each selected message, its index (from 0) and the number selected. True: done
// with it, mark it delivered. False: leave it pending, and hand out nothing more. An exception
// also leaves it (and the rest) pending; it is rethrown once what was accepted is committed.
// The message is the handler's to keep: it may move it (or its body) out, and the take does not
// look at it again, whatever the handler returns. A handler taking `const PendingMessage&` works
// as well, and copies what it keeps.
using TakeHandler =
    std::function<bool(PendingMessage& message, std::size_t index, std::size_t count)>;

struct Taken {
  std::size_t selected = 0;  // messages selected for the handler
  std::size_t marked = 0;    // of those, the ones it accepted, now marked delivered
};

}  // namespace common::spool
