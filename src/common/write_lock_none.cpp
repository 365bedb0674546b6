// SPDX-License-Identifier: Apache-2.0
// The write-lock probe where the system gives no way to ask without taking a lock: it cannot tell,
// and the waiting reader falls back on asking the change counter for a while.
#include "common/write_lock.hpp"

namespace common::spool {

WriterSeen WriteLockProbe::ask() { return {}; }

}  // namespace common::spool
