// SPDX-License-Identifier: Apache-2.0
// A spool kept open: the same operations as the free functions, the take on it, several Spools
// on one file, read-only opens, and a file replaced or removed behind an open Spool.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/files.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using perch_test::RawDb;
using perch_test::read_file;
using perch_test::TempDir;
using perch_test::tree_of;

// Results rendered as text, so that any two can be compared and shown.
template <typename T>
std::string shown(const std::expected<T, spool::SpoolError>& result);

std::string shown_value(std::int64_t v) { return std::to_string(v); }
std::string shown_value(const std::optional<std::string>& v) {
  return v ? fmt::format("{:?}", *v) : "nullopt";
}
std::string shown_value(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& text : v) out += fmt::format("[{:?}]", text);
  return out;
}
std::string shown_value(const spool::Taken& t) {
  return fmt::format("{} of {} marked", t.marked, t.selected);
}
// For the opens that precede an operation: only their errors matter.
std::string shown_value(const spool::Connection&) { return "open"; }
[[maybe_unused]] std::string shown_value(const spool::Spool&) { return "open"; }
// What "frank" sends is stamped with the wall clock, which may pass a second between the two
// spools' sends: shown as "now", as in the tables compared at the end.
std::string shown_value(const std::vector<spool::PendingMessage>& v) {
  std::string out;
  for (const auto& m : v) {
    const std::string created =
        m.from_id == "frank" ? std::string("now") : std::to_string(m.created_at);
    out += fmt::format("[{} {:?} {:?} {}]", m.id, m.from_id, m.body, created);
  }
  return out;
}

template <typename T>
std::string shown(const std::expected<T, spool::SpoolError>& result) {
  if (!result) return "error: " + result.error().describe();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return shown_value(*result);
  }
}

spool::Spool open_or_throw(const fs::path& root, const spool::SpoolOptions& options = {}) {
  return perch_test::ok(spool::Spool::open("p", root, options));
}

// The same rows, created at fixed times, in a spool for perch "p" under `root`: readable
// messages with and without a sender, one expired long ago, one delivered, one whose body is a
// blob and one whose body is not UTF-8.
void seed(const fs::path& root) {
  (void)open_or_throw(root);
  RawDb(root / "p" / "spool.db")
      .exec(
          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES"
          " ('alice', 'first', 100, 0, 0),"
          " ('', 'no sender', 101, 0, 0),"
          " ('bob', 'expired', 102, 1, 0),"
          " ('carol', 'delivered', 103, 0, 1),"
          " ('dave', 'far future', 104, 4000000000, 0);"
          "INSERT INTO messages (from_id, body, created_at) VALUES ('eve', X'00ff', 105);"
          "INSERT INTO messages (from_id, body, created_at) VALUES ('', CAST(X'68ff' AS TEXT), "
          "106);");
}

std::vector<std::vector<std::string>> table_of(const fs::path& root) {
  return RawDb(root / "p" / "spool.db").rows("SELECT * FROM messages ORDER BY id");
}

// Each operation as the free function does it and as a kept-open Spool does it. The steps of a
// case run in order on one file per side, so later steps see what earlier ones changed.
struct Operation {
  const char* name;
  std::function<std::string(const fs::path& root)> free;
  std::function<std::string(spool::Spool& spool)> kept;
};

const std::int64_t kIds[] = {2, 2, 99};

const Operation kOperations[] = {
    {"pending_count", [](const fs::path& root) { return shown(spool::pending_count("p", root)); },
     [](spool::Spool& s) { return shown(s.pending_count()); }},
    {"pending_count at 103",
     [](const fs::path& root) { return shown(spool::pending_count("p", root, 103)); },
     [](spool::Spool& s) { return shown(s.pending_count(103)); }},
    {"peek_all", [](const fs::path& root) { return shown(spool::peek_all("p", root)); },
     [](spool::Spool& s) { return shown(s.peek_all()); }},
    {"drain_one", [](const fs::path& root) { return shown(spool::drain_one("p", root)); },
     [](spool::Spool& s) { return shown(s.drain_one()); }},
    {"drain_all", [](const fs::path& root) { return shown(spool::drain_all("p", root)); },
     [](spool::Spool& s) { return shown(s.drain_all()); }},
    {"mark_delivered 2, 2, 99",
     [](const fs::path& root) { return shown(spool::mark_delivered("p", kIds, root)); },
     [](spool::Spool& s) { return shown(s.mark_delivered(kIds)); }},
    {"mark_delivered of none",
     [](const fs::path& root) { return shown(spool::mark_delivered("p", {}, root)); },
     [](spool::Spool& s) { return shown(s.mark_delivered({})); }},
    {"send",
     [](const fs::path& root) { return shown(spool::send_message("p", root, "frank", "hi", 5)); },
     [](spool::Spool& s) { return shown(s.send("frank", "hi", 5)); }},
    {"send, body not UTF-8",
     [](const fs::path& root) { return shown(spool::send_message("p", root, "", "x\xff")); },
     [](spool::Spool& s) { return shown(s.send("", "x\xff")); }},
    {"send, ambiguous",
     [](const fs::path& root) { return shown(spool::send_message("p", root, "a\nb", "x")); },
     [](spool::Spool& s) { return shown(s.send("a\nb", "x")); }},
    {"purge_expired at 4000000200",
     [](const fs::path& root) {
       auto connection = spool::open_spool("p", root);
       if (!connection) return shown(connection);
       return shown(spool::purge_expired(*connection, 4000000200));
     },
     [](spool::Spool& s) { return shown(s.purge_expired(4000000200)); }},
};

const Operation& operation(std::string_view name) {
  for (const auto& op : kOperations) {
    if (op.name == name) return op;
  }
  throw std::logic_error("no operation " + std::string(name));
}

TEST(SpoolAgainstFreeFunctions, SameResultsSameErrorsSameFile) {
  const std::vector<std::vector<std::string_view>> cases = {
      // The blob body is the oldest pending row once the readable ones are gone.
      {"pending_count", "drain_one", "drain_one", "drain_one", "drain_one", "pending_count",
       "drain_all", "peek_all"},
      {"peek_all", "pending_count at 103", "drain_all", "drain_all", "pending_count"},
      {"mark_delivered 2, 2, 99", "mark_delivered of none", "peek_all", "send", "peek_all",
       "send, body not UTF-8", "send, ambiguous", "pending_count"},
      {"purge_expired at 4000000200", "peek_all", "drain_one", "pending_count"},
  };
  for (const auto& steps : cases) {
    const TempDir free_root;
    const TempDir kept_root;
    seed(free_root.path());
    seed(kept_root.path());
    auto kept = open_or_throw(kept_root.path());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Operation& op = operation(steps[i]);
      SCOPED_TRACE(fmt::format("step {}: {}", i, op.name));
      std::string free_result = op.free(free_root.path());
      std::string kept_result = op.kept(kept);
      // The two files live in different directories, and a sent message's time is now.
      const std::string free_path = free_root.path().string();
      if (const auto at = free_result.find(free_path); at != std::string::npos) {
        free_result.replace(at, free_path.size(), kept_root.path().string());
      }
      EXPECT_EQ(kept_result, free_result);
    }
    auto free_table = table_of(free_root.path());
    auto kept_table = table_of(kept_root.path());
    for (auto* table : {&free_table, &kept_table}) {
      for (auto& row : *table) {
        if (row[1] == "frank") row[3] = "now";
      }
    }
    EXPECT_EQ(kept_table, free_table);
  }
}

// --- Read-only.

// A read-only open, and a read-write one told not to create: both refuse a missing spool.
TEST(ReadOnlySpool, MissingSpoolIsRefusedAndNothingIsCreated) {
  const TempDir tmp;
  fs::create_directories(tmp / "root" / "empty-perch");
  struct Case {
    const char* what;
    fs::path root;
    std::string perch;
  };
  const Case cases[] = {
      {"no root", tmp / "no-root", "p"},
      {"no perch directory", tmp / "root", "p"},
      {"a perch directory without a file", tmp / "root", "empty-perch"},
  };
  const spool::SpoolOptions ways[] = {{.read_only = true}, {.create_missing = false}};
  for (const auto& c : cases) {
    for (const auto& options : ways) {
      SCOPED_TRACE(std::string(c.what) + (options.read_only ? ", read-only" : ", not creating"));
      const auto before = tree_of(tmp.path());
      auto opened = spool::Spool::open(c.perch, c.root, options);
      ASSERT_FALSE(opened);
      const auto* missing = opened.error().get_if<spool::SpoolMissing>();
      ASSERT_NE(missing, nullptr) << opened.error().describe();
      EXPECT_EQ(missing->file, c.root / c.perch / "spool.db");
      EXPECT_EQ(opened.error().describe(),
                fmt::format("no spool: {:?} does not exist, and this open creates none",
                            (c.root / c.perch / "spool.db").string()));
      EXPECT_EQ(tree_of(tmp.path()), before);
    }
  }
  // An existing spool is opened for writing as ever.
  ASSERT_TRUE(spool::send_message("p", tmp / "root", "a", "x"));
  auto existing = spool::Spool::open("p", tmp / "root", {.create_missing = false});
  ASSERT_TRUE(existing) << existing.error().describe();
  EXPECT_EQ(shown(existing->drain_one()), "\"__REPLY_TO__:a\\nx\"");
}

// A file that is no database fails the read-only open itself, not the first call on it.
TEST(ReadOnlySpool, AFileThatIsNoDatabaseFailsTheOpen) {
  const TempDir tmp;
  fs::create_directories(tmp / "p");
  std::string text;
  while (text.size() < std::size_t{12288}) text += "this is a plain text file, not a spool\n";
  std::ofstream(tmp / "p" / "spool.db", std::ios::binary) << text;
  auto opened = spool::Spool::open("p", tmp.path(), {.read_only = true});
  ASSERT_FALSE(opened) << "opened a text file as a spool";
  const auto* failure = opened.error().get_if<spool::DatabaseFailure>();
  ASSERT_NE(failure, nullptr) << opened.error().describe();
  EXPECT_EQ(failure->primary_code, 26) << opened.error().describe();  // not a database
  EXPECT_EQ(read_file(tmp / "p" / "spool.db"), text);
}

// Reads filter out what a purge would delete; every write is refused before the disk is
// touched; the spool file's bytes stay as they were.
TEST(ReadOnlySpool, ReadsWithoutWritingAndRefusesEveryWrite) {
  const TempDir root;
  seed(root.path());
  const fs::path file = root / "p" / "spool.db";
  const auto bytes = read_file(file);
  const auto rows = table_of(root.path());

  auto reader = open_or_throw(root.path(), {.read_only = true});
  // Counted like the free functions count: unreadable rows are pending too.
  EXPECT_EQ(shown(reader.pending_count()), "5");
  EXPECT_EQ(shown(reader.pending_count(101)), "6");
  EXPECT_EQ(shown(reader.peek_all()),
            "[1 \"alice\" \"first\" 100][2 \"\" \"no sender\" 101][5 \"dave\" \"far future\" 104]");

  const std::int64_t ids[] = {1};
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"send", shown(reader.send("x", "y"))},
      {"drain_one", shown(reader.drain_one())},
      {"drain_all", shown(reader.drain_all())},
      {"mark_delivered", shown(reader.mark_delivered(ids))},
      {"purge_expired", shown(reader.purge_expired())},
      {"take", shown(reader.take(spool::kTakeAll,
                                 [](const spool::PendingMessage&, std::size_t, std::size_t) {
                                   ADD_FAILURE() << "a read-only take handed out a message";
                                   return true;
                                 }))},
  };
  for (const auto& [name, result] : writes) {
    EXPECT_EQ(result,
              "error: read-only spool: " + name + " writes, and this spool was opened read-only");
  }
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(table_of(root.path()), rows);
}

// A look leaves the spool's directory as it found it: the log and its index that the engine
// makes for a read-only connection go when the look closes, unless another connection (in this
// process or another) still uses them, and what another connection made is never touched.
TEST(ReadOnlySpool, ALookRemovesOnlyTheFilesItMadeAndNoOneUses) {
#if defined(_WIN32)
  GTEST_SKIP() << "on Windows the engine's files are left as it leaves them";
#else
  const auto files_in = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  };
  const std::vector<std::string> alone = {"spool.db"};
  const std::vector<std::string> in_use = {"spool.db", "spool.db-shm", "spool.db-wal"};
  const auto look = [](const fs::path& root) {
    auto reader = open_or_throw(root, {.read_only = true});
    return shown(reader.pending_count()) + " " + shown(reader.peek_all()).substr(0, 11);
  };

  {
    SCOPED_TRACE("no connection open");
    const TempDir root;
    ASSERT_TRUE(spool::send_message("p", root.path(), "a", "one"));
    ASSERT_EQ(files_in(root / "p"), alone);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(look(root.path()), "1 [1 \"a\" \"one");
    EXPECT_EQ(files_in(root / "p"), alone);
  }
  {
    SCOPED_TRACE("a writer holds the spool open throughout");
    const TempDir root;
    ASSERT_TRUE(spool::send_message("p", root.path(), "a", "one"));
    auto writer = open_or_throw(root.path());
    ASSERT_EQ(shown(writer.send("b", "two")), "2");
    EXPECT_EQ(look(root.path()), "2 [1 \"a\" \"one");
    EXPECT_EQ(files_in(root / "p"), in_use);
    EXPECT_EQ(shown(writer.send("c", "three")), "3");
    EXPECT_EQ(shown(spool::pending_count("p", root.path())), "3");
  }
  for (const bool same_process : {true, false}) {
    SCOPED_TRACE(same_process ? "a Spool comes during the look"
                              : "an engine connection opened by hand comes during the look");
    const TempDir root;
    ASSERT_TRUE(spool::send_message("p", root.path(), "a", "one"));
    std::optional<spool::Spool> writer;
    std::optional<RawDb> other;  // both in this process, whose locks a look must keep
    {
      auto reader = open_or_throw(root.path(), {.read_only = true});
      EXPECT_EQ(shown(reader.pending_count()), "1");
      if (same_process) {
        writer.emplace(open_or_throw(root.path()));
        ASSERT_EQ(shown(writer->send("b", "two")), "2");
      } else {
        other.emplace(root / "p" / "spool.db");
        other->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'two', 0)");
      }
      EXPECT_EQ(shown(reader.pending_count()), "2");
    }
    // The writer still uses both: they stay, and it goes on writing through them.
    EXPECT_EQ(files_in(root / "p"), in_use);
    if (writer) {
      EXPECT_EQ(shown(writer->send("c", "three")), "3");
    } else {
      other->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('c', 'three', 0)");
    }
    EXPECT_EQ(look(root.path()), "3 [1 \"a\" \"one");
    EXPECT_EQ(perch_test::ok(spool::drain_all("p", root.path())).size(), 3u);
    writer.reset();
    other.reset();
    EXPECT_EQ(files_in(root / "p"), alone);
  }
  {
    SCOPED_TRACE("two looks in this process");
    const TempDir root;
    ASSERT_TRUE(spool::send_message("p", root.path(), "a", "one"));
    auto second = std::make_optional(open_or_throw(root.path(), {.read_only = true}));
    EXPECT_EQ(shown(second->pending_count()), "1");
    EXPECT_EQ(look(root.path()), "1 [1 \"a\" \"one");
    EXPECT_EQ(files_in(root / "p"), in_use) << "removed what another look still uses";
    ASSERT_TRUE(spool::send_message("p", root.path(), "b", "two"));
    EXPECT_EQ(shown(second->pending_count()), "2");
    second.reset();
    // The send could not copy its frames into the file while the look was reading: the log
    // holding them stays (its index goes; the next connection rebuilds it from the log), and
    // the next connection that may write, closing last, tidies up as usual.
    EXPECT_EQ(files_in(root / "p"), (std::vector<std::string>{"spool.db", "spool.db-wal"}));
    EXPECT_EQ(shown(spool::pending_count("p", root.path())), "2");
    EXPECT_EQ(files_in(root / "p"), alone);
  }
#endif
}

// A read-only file and directory: as a user who may not write them. Run in a child process so
// that a test run as root can give its privileges up.
TEST(ReadOnlySpool, ReadOnlyFileAndDirectory) {
#if defined(_WIN32)
  GTEST_SKIP() << perch_test::kNoPermissionBitsOnWindows;
#else
  const TempDir tmp;
  const fs::path root = tmp / "root";
  ASSERT_TRUE(spool::send_message("p", root, "a", "one"));
  const fs::path dir = root / "p";
  const fs::path file = dir / "spool.db";
  const auto bytes = read_file(file);
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(tmp.path(), readable);
  fs::permissions(root, readable);
  const auto lock_down = [&] {
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir, readable & ~fs::perms::owner_write);
  };
  const auto open_up = [&] {
    fs::permissions(dir, readable);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };

  // What a child, no longer allowed to write, gets from a read-only count and peek.
  const auto read_as_reader = [&] {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      std::string out;
      auto reader = spool::Spool::open("p", root, {.read_only = true});
      if (reader) {
        out = shown(reader->pending_count()) + " " + shown(reader->peek_all());
      } else {
        out = shown(reader);
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return out;
  };

  // While a writer has the spool open, its log index is there to read with.
  {
    auto writer = open_or_throw(root);
    lock_down();
    const std::string out = read_as_reader();
    EXPECT_TRUE(out.starts_with("1 [1 \"a\" \"one\" ")) << out;
    open_up();  // so that the writer's close can tidy up its log
  }
  // With no connection open the engine has no index to read the log by, and may not make one
  // in the directory: the open fails clearly, and nothing is written or created.
  ASSERT_FALSE(fs::exists(dir / "spool.db-shm"));
  lock_down();
  const std::string out = read_as_reader();
  EXPECT_TRUE(out.starts_with("error: database failure (code 8, ")) << out;
  EXPECT_FALSE(fs::exists(dir / "spool.db-shm"));
  EXPECT_FALSE(fs::exists(dir / "spool.db-wal"));
  EXPECT_EQ(read_file(file), bytes);
  open_up();
#endif
}

// --- A file replaced or removed behind an open Spool.

#if !defined(_WIN32)
// Runs `change` in another process and waits for it.
void in_another_process(const std::function<void()>& change) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      change();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

TEST(ReplacedSpool, EveryOperationRefusesAFileThatIsNoLongerThere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"removed",
       [](const fs::path& root) {
         fs::remove(root / "p" / "spool.db");
         fs::remove(root / "p" / "spool.db-wal");
         fs::remove(root / "p" / "spool.db-shm");
       },
       "was removed"},
      {"the perch directory removed", [](const fs::path& root) { fs::remove_all(root / "p"); },
       "was removed"},
      {"the perch directory replaced by a plain file",
       [](const fs::path& root) {
         fs::remove_all(root / "p");
         std::ofstream(root / "p") << "not a directory";
       },
       "was removed"},
      {"another file renamed over it",
       [](const fs::path& root) {
         if (!spool::send_message("q", root, "x", "elsewhere")) throw std::runtime_error("send");
         fs::rename(root / "q" / "spool.db", root / "p" / "spool.db");
       },
       "was replaced by another file"},
      {"the directory removed and a new spool made there",
       [](const fs::path& root) {
         fs::remove_all(root / "p");
         if (!spool::send_message("p", root, "x", "new")) throw std::runtime_error("send");
       },
       "was replaced by another file"},
  };
  for (const auto& c : cases) {
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, read_only ? ", read-only" : ""));
      const TempDir root;
      ASSERT_TRUE(spool::send_message("p", root.path(), "a", "one"));
      auto kept = open_or_throw(root.path(), {.read_only = read_only});
      ASSERT_EQ(shown(kept.pending_count()), "1");
#if defined(_WIN32)
      // Windows does not let a file the engine holds open be removed or renamed over: the change
      // is refused, and the spool goes on as it was.
      EXPECT_THROW(c.change(root.path()), fs::filesystem_error);
      EXPECT_EQ(shown(kept.pending_count()), "1");
      EXPECT_EQ(shown(kept.peek_all()).substr(0, 9), "[1 \"a\" \"o") << shown(kept.peek_all());
      continue;
#else
      in_another_process([&] { c.change(root.path()); });
#endif

      const std::string expected =
          fmt::format("error: spool replaced: {:?} {} since it was opened; open it again",
                      (root / "p" / "spool.db").string(), c.reason);
      EXPECT_EQ(shown(kept.pending_count()), expected);
      EXPECT_EQ(shown(kept.peek_all()), expected);
      if (!read_only) {
        const std::int64_t ids[] = {1};
        EXPECT_EQ(shown(kept.send("a", "lost")), expected);
        EXPECT_EQ(shown(kept.drain_one()), expected);
        EXPECT_EQ(shown(kept.drain_all()), expected);
        EXPECT_EQ(shown(kept.mark_delivered(ids)), expected);
        EXPECT_EQ(shown(kept.purge_expired()), expected);
        EXPECT_EQ(shown(kept.take(1, [](const spool::PendingMessage&, std::size_t,
                                        std::size_t) { return true; })),
                  expected);
      }
    }
  }
}

// A Spool opened with a relative root names its file by the directory it was opened in: a chdir
// afterwards, even into a directory with a spool of the same relative path, changes nothing.
TEST(RelativeRoot, AKeptSpoolKeepsItsFileAcrossAChdir) {
  const TempDir tmp;
  const fs::path first = tmp / "first";
  const fs::path second = tmp / "second";
  ASSERT_TRUE(spool::send_message("p", second / "rel", "other", "not this one"));
  fs::create_directories(first);
  const fs::path was = fs::current_path();
  struct Restore {
    fs::path to;
    ~Restore() { fs::current_path(to); }
  } const restore{was};

  fs::current_path(first);
  auto kept = open_or_throw("rel");
  ASSERT_TRUE(kept.send("w", "one"));
  fs::current_path(second);
  EXPECT_EQ(shown(kept.pending_count()), "1");
  EXPECT_EQ(shown(kept.send("w", "two")), "2");
  const auto stats = kept.stats();
  ASSERT_TRUE(stats) << stats.error().describe();
  EXPECT_EQ(stats->pending, 2);
  EXPECT_EQ(stats->file_bytes, fs::file_size(first / "rel" / "p" / "spool.db"));
  EXPECT_EQ(shown(kept.drain_all()), "[\"__REPLY_TO__:w\\none\"][\"__REPLY_TO__:w\\ntwo\"]");
  EXPECT_EQ(kept.file(), fs::path("rel") / "p" / "spool.db");
  // The spool in the new working directory was not touched.
  EXPECT_EQ(RawDb(second / "rel" / "p" / "spool.db").rows("SELECT body, delivered FROM messages"),
            (std::vector<std::vector<std::string>>{{"not this one", "0"}}));
}

// --- Options.

TEST(SpoolOptions, BusyTimeoutBoundsTheWaitForAnotherWriter) {
  const TempDir root;
  ASSERT_TRUE(spool::send_message("p", root.path(), "a", "one"));
  RawDb holder(root / "p" / "spool.db");
  holder.exec("BEGIN IMMEDIATE");
  for (const int ms : {0, 300}) {
    SCOPED_TRACE(ms);
    auto kept = open_or_throw(root.path(), {.busy_timeout = std::chrono::milliseconds(ms)});
    const auto start = std::chrono::steady_clock::now();
    auto drained = kept.drain_one();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(drained);
    const auto* failure = drained.error().get_if<spool::DatabaseFailure>();
    ASSERT_NE(failure, nullptr) << drained.error().describe();
    EXPECT_EQ(failure->primary_code, 5);
    EXPECT_GE(waited, std::chrono::milliseconds(ms));
    // A reader is not held up by the writer, however short its timeout.
    EXPECT_EQ(shown(kept.pending_count()), "1");
  }
  holder.exec("ROLLBACK");
}

TEST(SpoolOptions, NormalDurabilityKeepsEverythingAcrossReopens) {
  const TempDir root;
  {
    auto kept = open_or_throw(root.path(), {.durability = spool::Durability::normal});
    EXPECT_EQ(kept.options().durability, spool::Durability::normal);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(kept.send("w", std::to_string(i)));
    EXPECT_EQ(shown(kept.drain_one()), "\"__REPLY_TO__:w\\n0\"");
  }
  EXPECT_EQ(shown(spool::pending_count("p", root.path())), "19");
  EXPECT_EQ(RawDb(root / "p" / "spool.db").scalar("PRAGMA journal_mode"), "wal");
}

}  // namespace
