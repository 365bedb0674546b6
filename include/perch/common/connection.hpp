// SPDX-License-Identifier: Apache-2.0
// Connection: the owner of one open connection to a spool file. Obtained only from open_spool;
// used by one thread at a time; closed when it goes away (a close failure is not reported, and
// a transaction still open then is discarded by the engine).
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <memory>

struct sqlite3;

namespace common::spool {

class Connection {
 public:
  // Takes ownership of an engine handle (null allowed: an empty connection).
  explicit Connection(sqlite3* db) noexcept : db_(db) {}

  sqlite3* native_handle() const noexcept { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace common::spool
