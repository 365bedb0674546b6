// SPDX-License-Identifier: Apache-2.0
// Whether some connection holds a spool's write lock, asked without taking any lock, so that a
// waiting reader never stands in a writer's way. Under write-ahead logging the engine's write lock
// is a record lock on one byte of the log's index ("-shm"); it is held from before a commit writes
// its first log frame until after the commit is visible. A reader woken by those frames and finding
// nothing new knows, once the lock is free, that the commit which woke it is visible or was given
// up. One file per system, chosen by the build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace common::spool {

// Where the engine's write-ahead-log index keeps its record locks, and the write lock's slot among
// them: part of the file format, the same on every system.
inline constexpr long long kWriteLockByte = 120;
// The slot every connection that has the index open holds shared, for as long as it has it open.
inline constexpr long long kInUseByte = 128;

enum class Writer {
  none,     // no connection holds the write lock
  writing,  // a connection holds it: a write transaction is under way
  unknown,  // this system, or this file, cannot tell
};

struct WriterSeen {
  Writer writer = Writer::unknown;
  std::int64_t holder = 0;  // the holding process's id where the system names it, otherwise 0
};

class WriteLockProbe {
 public:
  // For the spool file `spool_file`, which this process has open through the engine.
  explicit WriteLockProbe(std::filesystem::path spool_file) : index_(std::move(spool_file)) {
    index_ += "-shm";
  }

  // Asks now, holding nothing open afterwards. On Linux it takes no lock at all. On Windows, which
  // has no way to ask, it takes the write lock's slot shared for the moment of two calls, on a
  // handle of its own (record locks there belong to a handle, not to the process); a writer that
  // comes in that moment waits as it would for another writer.
  [[nodiscard]] WriterSeen ask();

 private:
  std::filesystem::path index_;  // the spool file's "-shm"
  std::string table_;            // Linux: the kernel's lock table as last read, kept for its memory
};

}  // namespace common::spool
