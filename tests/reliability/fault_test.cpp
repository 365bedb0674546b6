// SPDX-License-Identifier: Apache-2.0
// Injected failures: a disk that fails a read or a commit's sync, a read-only file system, and
// wall clocks past what a nanosecond count can hold. The disk faults come from an engine-level
// shim (a VFS in front of the default one), so they need no root and no tracer.
#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "support/expected.hpp"
#include "support/platform.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "tool/faketime.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using perch_test::ok;
using perch_test::RawDb;
using perch_test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the shim is told to fail, and what it did fail.
struct FaultPlan {
  // Reads of a main database file that touch bytes in [read_from, read_to) fail with EIO.
  sqlite3_int64 read_from = -1;
  sqlite3_int64 read_to = -1;
  // The next this many syncs of a write-ahead log fail with EIO.
  int wal_syncs_to_fail = 0;

  int reads_failed = 0;
  int syncs_failed = 0;
};

struct FaultFile {
  sqlite3_file base;  // first, so the engine's pointer is ours
  FaultPlan* plan;
  bool main_db;
  bool wal;
  // The default VFS's own file follows.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// The default VFS's file starts right after ours and needs no more than 8-byte alignment.
static_assert(sizeof(FaultFile) % 8 == 0);

// The operating system's error a failed call leaves for the engine to keep: errno EIO on POSIX;
// on Windows the engine asks GetLastError(), and ERROR_IO_DEVICE is the like of EIO.
#if defined(_WIN32)
constexpr int kInjectedError = ERROR_IO_DEVICE;
void leave_injected_error() { ::SetLastError(kInjectedError); }
std::string injected_error_text() { return std::system_category().message(kInjectedError); }
#else
constexpr int kInjectedError = EIO;
void leave_injected_error() { errno = EIO; }
std::string injected_error_text() { return std::strerror(EIO); }
#endif

// A path as describe() shows it, inside its quotes: backslashes doubled.
std::string described(const fs::path& path) {
  std::string shown;
  for (const char c : perch_test::utf8(path))
    shown += c == '\\' ? std::string(2, c) : std::string(1, c);
  return shown;
}

FaultFile* fault_file(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return fault_file(file)->real(); }
const sqlite3_io_methods* real_methods(sqlite3_file* file) { return real_of(file)->pMethods; }

int fault_close(sqlite3_file* f) { return real_methods(f)->xClose(real_of(f)); }
int fault_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  FaultFile* file = fault_file(f);
  FaultPlan& plan = *file->plan;
  if (file->main_db && offset < plan.read_to && offset + amount > plan.read_from) {
    ++plan.reads_failed;
    leave_injected_error();
    return SQLITE_IOERR_READ;
  }
  return real_methods(f)->xRead(real_of(f), buffer, amount, offset);
}
int fault_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return real_methods(f)->xWrite(real_of(f), buffer, amount, offset);
}
int fault_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_methods(f)->xTruncate(real_of(f), size);
}
int fault_sync(sqlite3_file* f, int flags) {
  FaultFile* file = fault_file(f);
  FaultPlan& plan = *file->plan;
  if (file->wal && plan.wal_syncs_to_fail > 0) {
    --plan.wal_syncs_to_fail;
    ++plan.syncs_failed;
    leave_injected_error();
    return SQLITE_IOERR_FSYNC;
  }
  return real_methods(f)->xSync(real_of(f), flags);
}
int fault_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_methods(f)->xFileSize(real_of(f), size);
}
int fault_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(real_of(f), level); }
int fault_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real_of(f), level); }
int fault_check_reserved(sqlite3_file* f, int* out) {
  return real_methods(f)->xCheckReservedLock(real_of(f), out);
}
int fault_file_control(sqlite3_file* f, int op, void* arg) {
  return real_methods(f)->xFileControl(real_of(f), op, arg);
}
int fault_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); }
int fault_device_characteristics(sqlite3_file* f) {
  return real_methods(f)->xDeviceCharacteristics(real_of(f));
}
int fault_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(real_of(f), region, size, extend, out);
}
int fault_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_methods(f)->xShmLock(real_of(f), offset, n, flags);
}
void fault_shm_barrier(sqlite3_file* f) { real_methods(f)->xShmBarrier(real_of(f)); }
int fault_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real_methods(f)->xShmUnmap(real_of(f), delete_flag);
}

// Version 2: shared memory for the write-ahead log, but no memory-mapped reads, so that every
// page the engine reads passes through fault_read.
constexpr sqlite3_io_methods kFaultMethods = {
    2,
    fault_close,
    fault_read,
    fault_write,
    fault_truncate,
    fault_sync,
    fault_file_size,
    fault_lock,
    fault_unlock,
    fault_check_reserved,
    fault_file_control,
    fault_sector_size,
    fault_device_characteristics,
    fault_shm_map,
    fault_shm_lock,
    fault_shm_barrier,
    fault_shm_unmap,
    nullptr,
    nullptr,
};

// The default VFS with chosen calls failing, made the default for as long as it lives, so the
// library opens its spools through it unawares.
class FaultVfs {
 public:
  FaultVfs() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *real_;  // what the shim does not override goes straight to the default VFS
    vfs_.zName = "perch-fault";
    vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.xOpen = &FaultVfs::open;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("vfs register");
  }
  ~FaultVfs() { sqlite3_vfs_unregister(&vfs_); }
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  FaultPlan plan;

 private:
  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* self = static_cast<FaultVfs*>(vfs->pAppData);
    FaultFile* f = fault_file(file);
    f->base.pMethods = nullptr;
    f->plan = &self->plan;
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, f->real(), flags, out_flags);
    // The engine closes what has methods, also after a failed open.
    if (f->real()->pMethods != nullptr) f->base.pMethods = &kFaultMethods;
    return rc;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
};

fs::path spool_file(const TempDir& tmp) { return tmp / "p" / "spool.db"; }

// --- Reading fails part-way: peek_all and drain_all report it, and mark nothing.

TEST(ReadFault, PeekAllAndDrainAllReportAFailedStepAndMarkNothing) {
  FaultVfs vfs;
  TempDir tmp;
  constexpr int kRows = 3000;
  { ok(spool::open_spool("p", tmp.path())); }
  std::vector<std::int64_t> leaves;
  std::int64_t page_size = 0;
  {
    RawDb db(spool_file(tmp));
    db.exec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('w', printf('%0200d', " +
              std::to_string(i) + "), 0)");
    }
    db.exec("COMMIT");
    // The table's leaf pages in the order of their rows, and everything in the main file.
    for (const auto& row : db.rows("SELECT pageno FROM dbstat WHERE name = 'messages' AND "
                                   "pagetype = 'leaf' ORDER BY path")) {
      leaves.push_back(std::stoll(row.at(0)));
    }
    page_size = db.integer("PRAGMA page_size");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ASSERT_GT(leaves.size(), 10u);

  struct Case {
    const char* where;
    std::int64_t page;
  };
  const Case cases[] = {{"the page of the first row", leaves.front()},
                        {"a page in the middle", leaves[leaves.size() / 2]}};
  using Operation = std::function<std::optional<spool::SpoolError>()>;
  const std::pair<const char*, Operation> operations[] = {
      {"peek_all",
       [&]() -> std::optional<spool::SpoolError> {
         auto r = spool::peek_all("p", tmp.path());
         if (r) return std::nullopt;
         return r.error();
       }},
      {"drain_all",
       [&]() -> std::optional<spool::SpoolError> {
         auto r = spool::drain_all("p", tmp.path());
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(std::string(name) + ", failing " + c.where);
      vfs.plan = FaultPlan{};
      vfs.plan.read_from = (c.page - 1) * page_size;
      vfs.plan.read_to = c.page * page_size;
      const auto error = operation();
      const int injected = vfs.plan.reads_failed;
      vfs.plan = FaultPlan{};
      ASSERT_GT(injected, 0) << "the read fault was never met";
      ASSERT_TRUE(error.has_value()) << "reported success although a read failed";
      const auto* failure = error->get_if<spool::DatabaseFailure>();
      ASSERT_NE(failure, nullptr) << error->describe();
      EXPECT_EQ(failure->extended_code, SQLITE_IOERR_READ) << error->describe();
      EXPECT_EQ(failure->system_errno, kInjectedError) << error->describe();
      EXPECT_THAT(error->describe(), HasSubstr(injected_error_text()));
      // Nothing was marked, and with the disk back everything is there to take.
      RawDb db(spool_file(tmp));
      EXPECT_EQ(db.integer("SELECT COUNT(*) FROM messages WHERE delivered = 0"), kRows);
      EXPECT_EQ(ok(spool::peek_all("p", tmp.path())).size(), static_cast<std::size_t>(kRows));
    }
  }
}

// --- A commit whose sync fails: the outcome is unknown, and that is what is reported.

TEST(SyncFault, ACommitWhoseSyncFailedIsReportedAsOutcomeUnknown) {
  struct Case {
    const char* operation;
    std::function<std::optional<spool::SpoolError>(const fs::path& root)> run;
    // The rows (id, delivered, body) the operation would leave, were it to take effect.
    std::vector<std::vector<std::string>> if_done;
    // What the error hands out: the texts whose marks may hold.
    std::vector<std::string> texts;
  };
  const auto error_of = [](auto result) -> std::optional<spool::SpoolError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<std::vector<std::string>> before = {{"1", "0", "first"}, {"2", "0", "second"}};
  const Case cases[] = {
      {"send_message",
       [&](const fs::path& root) { return error_of(spool::send_message("p", root, "w", "third")); },
       {{"1", "0", "first"}, {"2", "0", "second"}, {"3", "0", "third"}},
       {}},
      {"drain_one",
       [&](const fs::path& root) { return error_of(spool::drain_one("p", root)); },
       {{"1", "1", "first"}, {"2", "0", "second"}},
       {"__REPLY_TO__:a\nfirst"}},
      {"drain_all",
       [&](const fs::path& root) { return error_of(spool::drain_all("p", root)); },
       {{"1", "1", "first"}, {"2", "1", "second"}},
       {"__REPLY_TO__:a\nfirst", "__REPLY_TO__:b\nsecond"}},
      {"mark_delivered",
       [&](const fs::path& root) {
         const std::int64_t ids[] = {2};
         return error_of(spool::mark_delivered("p", ids, root));
       },
       {{"1", "0", "first"}, {"2", "1", "second"}},
       {}},
  };
  const std::string rows_sql = "SELECT id, delivered, body FROM messages ORDER BY id";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    FaultVfs vfs;
    TempDir tmp;
    { ok(spool::open_spool("p", tmp.path())); }
    // Another process that holds the spool open throughout, as readers and writers do.
    RawDb holder(spool_file(tmp));
    holder.exec(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'first', 0), "
        "('b', 'second', 0)");

    vfs.plan.wal_syncs_to_fail = 1;
    const auto error = c.run(tmp.path());
    EXPECT_EQ(vfs.plan.syncs_failed, 1);
    vfs.plan = FaultPlan{};
    ASSERT_TRUE(error.has_value()) << "reported success although the commit's sync failed";
    const auto* unknown = error->get_if<spool::OutcomeUnknown>();
    ASSERT_NE(unknown, nullptr) << error->describe();
    EXPECT_EQ(unknown->failure.extended_code, SQLITE_IOERR_FSYNC);
    // A drain's texts come with the error: once the log is recovered their marks hold, and
    // nothing would hand them out again.
    EXPECT_EQ(unknown->texts, c.texts);
    EXPECT_THAT(error->describe(), StartsWith("outcome unknown: "));
    EXPECT_THAT(error->describe(), HasSubstr(described(spool_file(tmp))));

    // Why it cannot be called "nothing changed": the live spool shows the write undone, yet
    // when the holder dies and the log is recovered from what is in the file, it is there.
    EXPECT_EQ(holder.rows(rows_sql), before);
    TempDir after_crash;
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      fs::copy_file(tmp / "p" / name, after_crash / name);
    }
    RawDb recovered(after_crash / "spool.db");
    EXPECT_EQ(recovered.rows(rows_sql), c.if_done);
  }
}

// A lease and an ack whose commit's sync failed: OutcomeUnknown, the live spool as it was, and
// what the log holds once recovered. A lease that may hold runs out as any other does, so the
// message is never lost; an ack that may hold means the message may be delivered.
TEST(SyncFault, ALeaseOrAnAckWhoseSyncFailedIsReportedAsOutcomeUnknown) {
  using namespace std::chrono_literals;
  FaultVfs vfs;
  TempDir tmp;
  auto s = ok(spool::Spool::open("p", tmp.path()));
  ok(s.send("a", "first"));
  const auto first_lease = ok(s.lease(1, 60s));  // makes the lease tables
  ASSERT_EQ(first_lease.size(), 1u);
  RawDb holder(spool_file(tmp));  // holds the spool open throughout, so the log stays
  const std::string states_sql = "SELECT id, state, attempts FROM message_states ORDER BY id";
  const std::string messages_sql = "SELECT id, delivered FROM messages ORDER BY id";
  ok(s.send("b", "second"));

  const auto expect_unknown = [&](const auto& result) {
    EXPECT_EQ(vfs.plan.syncs_failed, 1);
    vfs.plan = FaultPlan{};
    ASSERT_FALSE(result.has_value()) << "reported success although the commit's sync failed";
    const auto* unknown = result.error().template get_if<spool::OutcomeUnknown>();
    ASSERT_NE(unknown, nullptr) << result.error().describe();
    EXPECT_EQ(unknown->failure.extended_code, SQLITE_IOERR_FSYNC);
  };
  const auto recovered_rows = [&](const std::string& sql) {
    TempDir after_crash;
    for (const char* name : {"spool.db", "spool.db-wal"}) {
      fs::copy_file(tmp / "p" / name, after_crash / name);
    }
    return RawDb(after_crash / "spool.db").rows(sql);
  };

  vfs.plan.wal_syncs_to_fail = 1;
  expect_unknown(s.lease(1, 60s));
  // Live: the second message is not leased; in the log, it is.
  EXPECT_EQ(holder.rows(states_sql), (std::vector<std::vector<std::string>>{{"1", "1", "1"}}));
  EXPECT_EQ(recovered_rows(states_sql),
            (std::vector<std::vector<std::string>>{{"1", "1", "1"}, {"2", "1", "1"}}));
  EXPECT_EQ(ok(s.stats()).pending, 1);

  const spool::LeaseToken token[] = {first_lease[0].token};
  vfs.plan.wal_syncs_to_fail = 1;
  expect_unknown(s.ack(token));
  EXPECT_EQ(holder.rows(messages_sql),
            (std::vector<std::vector<std::string>>{{"1", "0"}, {"2", "0"}}));
  EXPECT_EQ(recovered_rows(messages_sql),
            (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "0"}}));
  // The live spool still knows the lease as the caller's: the ack can be made again.
  const auto again = s.ack(token);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(holder.rows(messages_sql),
            (std::vector<std::vector<std::string>>{{"1", "1"}, {"2", "0"}}));
}

// --- A read-only file system: the description names the operating system's error and the file.

#if defined(_WIN32)
TEST(ReadOnlyFileSystem, TheErrorNamesTheSystemErrorAndTheFile) {
  GTEST_SKIP() << perch_test::kNoMountsOnWindows << ", so no read-only file system can be made";
}
#else
std::optional<std::string> mount_tmpfs(const fs::path& at) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS): " + std::string(strerror(errno));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making mounts private: " + std::string(strerror(errno));
  }
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) {
    return "mount tmpfs: " + std::string(strerror(errno));
  }
  return std::nullopt;
}

TEST(ReadOnlyFileSystem, TheErrorNamesTheSystemErrorAndTheFile) {
  TempDir tmp;
  const fs::path mount_point = tmp / "ro";
  fs::create_directories(mount_point);
  if (const auto refused = mount_tmpfs(mount_point)) {
    GTEST_SKIP() << "cannot mount a file system of our own here to make read-only: " << *refused;
  }
  const fs::path file = mount_point / "p" / "spool.db";
  {
    auto connection = spool::open_spool("p", mount_point);
    ASSERT_TRUE(connection) << connection.error().describe();
  }
  ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  auto count = spool::pending_count("p", mount_point);
  ::umount2(mount_point.c_str(), MNT_DETACH);
  ASSERT_FALSE(count) << "opened a spool on a read-only file system for writing";
  const auto* failure = count.error().get_if<spool::DatabaseFailure>();
  ASSERT_NE(failure, nullptr) << count.error().describe();
  // The error the engine kept is that of its last attempt (the write-ahead log's index, for
  // which no file can be made here); the read-only fallback says why.
  EXPECT_NE(failure->system_errno, 0) << count.error().describe();
  EXPECT_TRUE(failure->read_only) << count.error().describe();
  EXPECT_EQ(failure->file, file) << count.error().describe();
  EXPECT_THAT(count.error().describe(),
              AllOf(HasSubstr(std::strerror(failure->system_errno)), HasSubstr(file.string()),
                    HasSubstr("only for reading")));
}
#endif

// --- The wall clock past 2262-04-11, where a count of nanoseconds since 1970 overflows.

TEST(LateClock, MessagesAreStampedWithTheClocksOwnSeconds) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoFaketimeOnWindows;
  const auto library = perch_test::faketime_library();
  if (!library) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
  using namespace std::chrono;
  struct Case {
    const char* clock;
    sys_seconds when;
  };
  const Case cases[] = {
      {"2262-04-11 23:47:16",
       sys_days{year{2262} / April / 11} + hours{23} + minutes{47} + seconds{16}},
      {"2262-04-12 00:00:00", sys_days{year{2262} / April / 12}},
      {"2600-01-01 00:00:00", sys_days{year{2600} / January / 1}},
      {"9999-12-31 00:00:00", sys_days{year{9999} / December / 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock);
    TempDir tmp;
    perch_test::ToolRun run;
    run.args = {"--root", tmp.path().string(), "send", "p", "--from", "w", "late"};
    run.env = perch_test::faketime_env(*library, c.clock);
    const auto sent = perch_test::run_tool(run);
    ASSERT_EQ(sent.exit_code, 0) << sent.summary();
    RawDb db(spool_file(tmp));
    const std::int64_t stamped = db.integer("SELECT created_at FROM messages");
    const std::int64_t expected = c.when.time_since_epoch().count();
    // The faked clock runs on from its start while the tool starts up.
    EXPECT_GE(stamped, expected);
    EXPECT_LE(stamped, expected + 60);
  }
}

}  // namespace
