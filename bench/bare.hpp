// SPDX-License-Identifier: Apache-2.0
// The floor of each spool operation: the same engine calls the library makes (open flags,
// pragmas, statements, transactions, close), written straight against the SQLite C API with no
// layer in between, so that the suite can put each library figure beside what the engine alone
// costs. Failures throw: a floor that silently did less would flatter the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace perch_bench::bare {

// Where a spool lives, worked out once so the floor pays nothing for paths.
struct Paths {
  std::string dir;   // the perch's spool directory
  std::string file;  // dir + "/spool.db"
};

// One engine connection, closed when it goes away.
class Db {
 public:
  explicit Db(sqlite3* db) noexcept : db_(db) {}
  ~Db();
  Db(Db&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db& operator=(Db&&) = delete;
  sqlite3* get() const noexcept { return db_; }

 private:
  sqlite3* db_;
};

// Whether the opening sequence runs the two index statements (the library's does); kNone is
// the sequence as it was before them.
enum class Indexes { kCreate, kNone };

// How drain_all commits its marks: all in the drain's one write transaction (the library's
// way), or each mark committed by itself with no transaction around the drain (as drains were
// first written).
enum class Marks { kOneTransaction, kAutocommit };

struct Message {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

Db open_spool(const Paths& paths, Indexes indexes = Indexes::kCreate);
void purge_expired(sqlite3* db);
std::int64_t pending_count(const Paths& paths, Indexes indexes = Indexes::kCreate);
std::vector<Message> peek_all(const Paths& paths, Indexes indexes = Indexes::kCreate);
std::optional<std::string> drain_one(const Paths& paths, Indexes indexes = Indexes::kCreate);
std::vector<std::string> drain_all(const Paths& paths, Indexes indexes = Indexes::kCreate,
                                   Marks marks = Marks::kOneTransaction);
void mark_delivered(const Paths& paths, std::span<const std::int64_t> ids);
std::int64_t send_message(const Paths& paths, std::string_view from_id, std::string_view body,
                          std::int64_t ttl_seconds);

// A message leased by Kept::lease, and which lease of it.
struct Leased {
  Message message;
  std::int64_t lease = 0;
};

// The floor of a spool kept open: the same opening sequence once (with "PRAGMA
// synchronous=NORMAL" after the journal mode when `normal`), then each operation's statements,
// prepared once and kept, in the same transactions. No stat of the path, no UTF-8 checks.
class Kept {
 public:
  Kept(const Paths& paths, bool normal);
  ~Kept();
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  std::optional<Message> take_one();
  // Every pending message as a value, read and marked in one drain transaction.
  std::vector<Message> take_all();
  std::optional<std::string> drain_one();
  std::vector<std::string> drain_all();
  std::int64_t send(std::string_view from_id, std::string_view body, std::int64_t ttl_seconds);
  // `count` plain messages (no delay, no headers, never expiring) in one write transaction.
  std::vector<std::int64_t> send_many(std::string_view from_id, std::string_view body,
                                      std::size_t count);
  // Leases up to `limit` available messages for `lease_for_ms`, in one write transaction, with
  // the statements a Spool's lease runs; ack marks them delivered in another.
  std::vector<Leased> lease(std::size_t limit, std::int64_t lease_for_ms);
  void ack(std::span<const Leased> leased);

 private:
  struct Statements;
  struct LeaseStatements;
  LeaseStatements& lease_statements();
  Db db_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<LeaseStatements> lease_statements_;
};

}  // namespace perch_bench::bare
