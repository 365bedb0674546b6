// SPDX-License-Identifier: Apache-2.0
// Bad things around a spool: damaged files, missing permissions, a full disk, hostile names and
// paths, and a clock before 1970. Each must end in a clear error (or the safe behaviour), with
// no crash, no sanitizer report and nothing changed that the error did not have to change.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include <perch/common/delivery.hpp>
#include <perch/common/send.hpp>
#include <perch/common/spool.hpp>
#include <perch/common/spool_handle.hpp>
#include "reliability/reliability.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/raw_db.hpp"
#include "support/temp_dir.hpp"
#include "tool/faketime.hpp"
#include "tool/run_tool.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace perch_reliability;
using namespace std::string_literals;
using perch_test::run_tool;
using perch_test::ToolResult;
using perch_test::ToolRun;

// Every operation of the tool on perch "p", from reading to writing.
const std::vector<std::vector<std::string>> kOperations = {
    {"count", "p"},          {"peek", "p"},      {"drain", "p"},
    {"drain", "--all", "p"}, {"mark", "p", "1"}, {"send", "p", "--from", "x", "new"},
};

std::string shown(const std::vector<std::string>& op) {
  std::string text;
  for (const auto& part : op) text += (text.empty() ? "" : " ") + part;
  return text;
}

ToolRun on_root(const fs::path& root, const std::vector<std::string>& op) {
  ToolRun run{.args = {"--root", root.string()}};
  run.args.insert(run.args.end(), op.begin(), op.end());
  return run;
}

// A crash or a sanitizer finding, as opposed to an orderly exit.
bool clean_exit(const ToolResult& r) {
  return r.signal == 0 && r.err.find("Sanitizer") == std::string::npos &&
         r.err.find("runtime error") == std::string::npos && (r.exit_code >= 0 && r.exit_code <= 2);
}

// What went wrong, in a few characters, for the figures: "ok", the engine's primary code, or
// the kind of error the tool named.
std::string error_kind(const ToolResult& r) {
  if (r.exit_code == 0) return "ok";
  if (const auto code = r.err.find("(code "); code != std::string::npos) {
    return r.err.substr(code + 6, r.err.find(',', code) - code - 6);
  }
  if (r.err.find("file-system failure: Permission denied") != std::string::npos) return "EACCES";
  if (r.err.find("file-system failure: File name too long") != std::string::npos) {
    return "ENAMETOOLONG";
  }
  return "error";
}

// --- Damaged spool files.

// A spool of a few pages, checkpointed so the whole of it is in spool.db.
std::string valid_image(const fs::path& scratch) {
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(spool::send_message("p", scratch, "w", std::string(200, char('a' + i % 26))));
  }
  perch_test::RawDb(scratch / "p" / "spool.db").exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return read_file(scratch / "p" / "spool.db");
}

std::string flipped(std::string image, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count && i < image.size(); ++i) image[i] ^= '\xff';
  return image;
}

enum class Expect { kError, kFresh, kNoCrash };

TEST(BadSpoolFiles, ClearErrorNoCrashAndTheBytesUnchanged) {
  const perch_test::TempDir scratch;
  const std::string image = valid_image(scratch.path());
  ASSERT_GT(image.size(), 4 * 4096u);
  const std::size_t page = 4096;  // the engine's default page size, which the spool keeps
  ASSERT_EQ(static_cast<unsigned char>(image[16]) * 256 + static_cast<unsigned char>(image[17]),
            static_cast<int>(page));

  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: a directory named spool.db
    Expect expect;
    std::string says = "database failure";  // in the error, for kError
  };
  std::string text;
  while (text.size() < 3 * page) text += "this is a plain text file, not a spool\n";
  const Case cases[] = {
      {"text", text, Expect::kError},
      {"zero_bytes", "", Expect::kFresh},
      {"truncated", image.substr(0, image.size() / 2 + 100), Expect::kError},
      {"header_flipped", flipped(image, 0, 16), Expect::kError},
      {"page_type_flipped", flipped(image, page, 1), Expect::kError},
      {"cell_pointers_flipped", flipped(image, page + 8, 8), Expect::kError},
      {"content_flipped", flipped(image, image.size() - page / 2, 64), Expect::kNoCrash},
      {"directory", std::nullopt, Expect::kError, "not a spool file: "},
  };
  std::vector<std::pair<std::string, std::string>> figures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const perch_test::TempDir tmp;
    const fs::path file = tmp / "p" / "spool.db";
    fs::create_directories(file.parent_path());
    if (c.bytes) {
      write_file(file, *c.bytes);
    } else {
      fs::create_directories(file);
    }
    std::string outcomes;
    for (const auto& op : kOperations) {
      SCOPED_TRACE(shown(op));
      const auto r = run_tool(on_root(tmp.path(), op));
      EXPECT_TRUE(clean_exit(r)) << r.summary();
      outcomes += (outcomes.empty() ? "" : ",") + error_kind(r);
      if (r.exit_code != 0) {
        EXPECT_TRUE(r.one_error_line()) << r.err;
      }
      if (c.expect == Expect::kError) {
        EXPECT_EQ(r.exit_code, 1) << r.summary();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      }
      if (c.expect == Expect::kFresh) {
        EXPECT_EQ(r.exit_code, 0) << r.summary();
      }
    }
    if (c.bytes && c.expect == Expect::kError) {
      EXPECT_TRUE(read_file(file) == *c.bytes) << "the damaged file was written to";
    }
    if (!c.bytes) {
      EXPECT_TRUE(fs::is_directory(file));
      EXPECT_TRUE(fs::is_empty(file));
    }
    if (c.expect == Expect::kFresh) {
      // An empty file is a database with nothing in it yet: it becomes a working spool.
      EXPECT_EQ(integrity(file), "ok");
      EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM messages"), 1);
    }
    figures.emplace_back(c.name, outcomes);
  }
  print_figures("bad_spool_files(count,peek,drain,drain_all,mark,send)", figures);
}

#if defined(_WIN32)
TEST(Permissions, ReadOnlySpoolAndUnwritableRootGiveClearErrorsAndChangeNothing) {
  GTEST_SKIP() << perch_test::kNoPermissionBitsOnWindows << "; "
               << perch_test::kNoOtherUserOnWindows;
}

TEST(DiskFull, ClearErrorNoRowLostAndAllWorksOnceSpaceReturns) {
  GTEST_SKIP() << perch_test::kNoMountsOnWindows << ", so no small disk can be filled";
}

TEST(Permissions, ALookByAnotherGroupMemberLeavesTheOwnerAbleToWrite) {
  GTEST_SKIP() << perch_test::kNoPermissionBitsOnWindows << "; "
               << perch_test::kNoOtherUserOnWindows;
}
#else
// --- Permissions, seen by an unprivileged user.

struct Snapshot {
  std::set<std::string> tree;
  std::map<std::string, std::string> files;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
Snapshot snapshot(const fs::path& dir) {
  Snapshot s{tree_of(dir), {}};
  for (const auto& entry : s.tree) {
    if (fs::is_regular_file(fs::symlink_status(dir / entry)))
      s.files[entry] = read_file(dir / entry);
  }
  return s;
}

TEST(Permissions, ReadOnlySpoolAndUnwritableRootGiveClearErrorsAndChangeNothing) {
  const std::optional<perch_test::User> user = perch_test::unprivileged_user();
  const perch_test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  {
    // Can this process make a child that is someone else, and can that child run the tool?
    const auto probe = run_tool(ToolRun{.args = {"--help"}, .user = user});
    if (probe.exit_code == 125) GTEST_SKIP() << "cannot drop privileges to uid " << user->uid;
    if (probe.exit_code == 127) {
      GTEST_SKIP() << "uid " << user->uid << " cannot execute " << PERCH_SPOOL_EXE;
    }
    ASSERT_EQ(probe.exit_code, 0) << probe.summary();
  }

  struct Case {
    std::string name;
    fs::perms dir, file;  // of the perch's directory and its spool.db
    bool spool_exists;
    fs::perms root = fs::perms(0755);
  };
  const Case cases[] = {
      {"read_only_file_and_dir", fs::perms(0555), fs::perms(0444), true},
      {"read_only_file_writable_dir", fs::perms(0777), fs::perms(0444), true},
      {"writable_file_read_only_dir", fs::perms(0555), fs::perms(0666), true},
      {"unwritable_root", fs::perms(0755), fs::perms(0644), false, fs::perms(0555)},
  };
  std::vector<std::pair<std::string, std::string>> figures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp / c.name;
    if (c.spool_exists) {
      ASSERT_TRUE(spool::send_message("p", root, "a", "kept"));
      fs::permissions(root / "p" / "spool.db", c.file);
      fs::permissions(root / "p", c.dir);
    } else {
      fs::create_directories(root);
    }
    fs::permissions(root, c.root);
    const Snapshot before = snapshot(root);
    std::string outcomes;
    for (const auto& op : kOperations) {
      SCOPED_TRACE(shown(op));
      auto run = on_root(root, op);
      run.user = user;
      const auto r = run_tool(run);
      EXPECT_TRUE(clean_exit(r)) << r.summary();
      const bool writes = op[0] == "drain" || op[0] == "mark" || op[0] == "send";
      if (writes) {
        EXPECT_EQ(r.exit_code, 1) << r.summary();
      }
      if (r.exit_code != 0) {
        EXPECT_TRUE(r.one_error_line()) << r.err;
      }
      outcomes += (outcomes.empty() ? "" : ",") + error_kind(r);
    }
    // The engine may leave its empty companion files (-wal, -shm) beside a file it could only
    // read, in a directory it may write; they are counted, everything else must be as it was.
    Snapshot after = snapshot(root);
    int companions = 0;
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string entry = "p/spool.db"s + suffix;
      if (after.tree.erase(entry) > 0 && !before.tree.contains(entry)) ++companions;
      after.files.erase(entry);
    }
    EXPECT_TRUE(after == before) << "something changed";
    figures.emplace_back(c.name, outcomes + (companions > 0 ? "+companions" : ""));
    fs::permissions(root, fs::perms(0755));
    if (c.spool_exists) {
      // Its owner still finds the spool whole and working.
      fs::permissions(root / "p", fs::perms(0755));
      fs::permissions(root / "p" / "spool.db", fs::perms(0644));
      const auto owner = run_tool(on_root(root, {"--json", "drain", "p"}));
      EXPECT_EQ(drained_texts(owner.out), std::vector<std::string>{"__REPLY_TO__:a\nkept"})
          << owner.summary();
    }
  }
  print_figures("permissions(count,peek,drain,drain_all,mark,send)", figures);
}

// --- A full disk.

// A small tmpfs of our own, in a mount namespace of this process only, so it goes away with us.
std::optional<std::string> mount_small_tmpfs(const fs::path& at, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS): "s + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making mounts private: "s + std::strerror(errno);
  }
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return "mount tmpfs: "s + std::strerror(errno);
  }
  return std::nullopt;
}

// Unmounts what was mounted at `at` when it goes out of scope: a directory with a file system
// mounted on it cannot be removed.
class Unmounter {
 public:
  explicit Unmounter(fs::path at) : at_(std::move(at)) {}
  ~Unmounter() {
    if (::umount2(at_.c_str(), 0) != 0)
      ADD_FAILURE() << "umount " << at_ << ": " << std::strerror(errno);
  }
  Unmounter(const Unmounter&) = delete;
  Unmounter& operator=(const Unmounter&) = delete;

 private:
  fs::path at_;
};

void fill_the_disk(const fs::path& tmp) {
  const fs::path mount_point = tmp / "small";
  fs::create_directories(mount_point);
  if (const auto refused = mount_small_tmpfs(mount_point, "512k")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here, so no disk can be filled: " << *refused;
  }
  const Unmounter unmount(mount_point);
  const fs::path root = mount_point / "root";
  const fs::path file = root / "p" / "spool.db";
  // Room that can be given back later.
  write_file(mount_point / "filler", std::string(std::size_t{192} * 1024, 'f'));

  const std::string body(6000, 'b');
  std::vector<std::int64_t> sent;
  ToolResult full;
  for (int i = 0; i < 500; ++i) {
    auto r =
        run_tool(on_root(root, {"--json", "send", "p", "--from", "w", body + std::to_string(i)}));
    ASSERT_TRUE(clean_exit(r)) << r.summary();
    if (r.exit_code != 0) {
      full = std::move(r);
      break;
    }
    sent.push_back(nlohmann::json::parse(r.out)["id"].get<std::int64_t>());
  }
  ASSERT_EQ(full.exit_code, 1) << "the disk never filled";
  EXPECT_TRUE(full.one_error_line()) << full.err;
  EXPECT_NE(full.err.find("database failure (code 13,"), std::string::npos) << full.err;

  // While the disk is full: each operation either works or says clearly why not.
  std::string while_full;
  for (const auto& op : kOperations) {
    SCOPED_TRACE(shown(op));
    const auto r = run_tool(on_root(root, op));
    EXPECT_TRUE(clean_exit(r)) << r.summary();
    if (r.exit_code != 0) {
      EXPECT_TRUE(r.one_error_line()) << r.err;
    }
    while_full += (while_full.empty() ? "" : ",") + error_kind(r);
  }
  const std::string check_full = integrity(file);
  EXPECT_EQ(check_full, "ok");
  // Nothing that was sent is gone: every row is still there, pending or handed out.
  const auto rows = query_int(file, "SELECT COUNT(*) FROM messages WHERE body LIKE 'bbb%'");
  EXPECT_EQ(rows, static_cast<std::int64_t>(sent.size()));
  const auto handed_while_full =
      query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 1");

  fs::remove(mount_point / "filler");
  const auto again = run_tool(on_root(root, {"send", "p", "--from", "w", "after"}));
  EXPECT_EQ(again.exit_code, 0) << again.summary();
  const auto drained = run_tool(on_root(root, {"--json", "drain", "--all", "p"}));
  EXPECT_EQ(drained.exit_code, 0) << drained.summary();
  const auto texts = drained_texts(drained.out);
  const auto expected_now = static_cast<std::int64_t>(sent.size()) + 1 - handed_while_full;
  EXPECT_EQ(static_cast<std::int64_t>(texts.size()), expected_now);
  EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0);
  EXPECT_EQ(integrity(file), "ok");

  print_figures("disk_full", {{"tmpfs", "512k"},
                              {"messages_before_full", str(sent.size())},
                              {"error", "\"" + full.err.substr(0, full.err.size() - 1) + "\""},
                              {"while_full(count,peek,drain,drain_all,mark,send)", while_full},
                              {"integrity_when_full", check_full},
                              {"rows_lost", str(static_cast<std::int64_t>(sent.size()) - rows)},
                              {"drained_after_space_returned", str(texts.size())}});
}

// The spool's owner and another member of its directory's group, neither of them root: a look
// by the other (count, peek, stats, list), at a spool no connection has open, made the engine's
// log and index files as the other's, readable only, and the owner could write no more.
TEST(Permissions, ALookByAnotherGroupMemberLeavesTheOwnerAbleToWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as two other users";
  const perch_test::User owner{64'101, 64'100};
  const perch_test::User other{64'102, 64'100};
  const perch_test::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  {
    const auto probe = run_tool(ToolRun{.args = {"--help"}, .user = other});
    if (probe.exit_code == 125) GTEST_SKIP() << "cannot drop privileges to uid " << other.uid;
    if (probe.exit_code == 127) {
      GTEST_SKIP() << "uid " << other.uid << " cannot execute " << PERCH_SPOOL_EXE;
    }
    ASSERT_EQ(probe.exit_code, 0) << probe.summary();
  }
  const fs::path root = tmp / "root";
  fs::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), owner.uid, owner.gid), 0) << std::strerror(errno);
  const auto as = [&](const perch_test::User& user, const std::vector<std::string>& op) {
    auto run = on_root(root, op);
    run.user = user;
    return run_tool(run);
  };
  const auto sent = as(owner, {"send", "p", "--from", "w", "one"});
  ASSERT_EQ(sent.exit_code, 0) << sent.summary();
  // The group may make files in the perch's directory; the spool file is the owner's alone.
  fs::permissions(root / "p", fs::perms(0775));
  fs::permissions(root / "p" / "spool.db", fs::perms(0644));
  const auto before = tree_of(root);

  for (const std::vector<std::string>& look :
       {std::vector<std::string>{"count", "p"}, {"peek", "p"}, {"stats", "p"}, {"list"}}) {
    SCOPED_TRACE(shown(look));
    const auto looked = as(other, look);
    EXPECT_EQ(looked.exit_code, 0) << looked.summary();
    // The other may not take the spool file's lock, so what its look made stays until the
    // owner's next write clears it; the owner's own last connection then removes its files.
    const auto again = as(owner, {"send", "p", "--from", "w", "more"});
    EXPECT_EQ(again.exit_code, 0) << "the owner can no longer write\n" << again.summary();
    EXPECT_EQ(tree_of(root), before) << "files were left behind";
  }
  const auto counted = as(owner, {"count", "p"});
  EXPECT_EQ(counted.out, "p: 5 pending\n") << counted.summary();

  // What earlier looks left (or a look that the owner's connection met while it ran): both files
  // the other's, readable only. With no connection open, the owner's next write clears them.
  for (const char* name : {"spool.db-wal", "spool.db-shm"}) {
    const fs::path left = root / "p" / name;
    std::ofstream{left}.flush();
    ASSERT_EQ(::chown(left.c_str(), other.uid, other.gid), 0) << std::strerror(errno);
    fs::permissions(left, fs::perms(0644));
  }
  const auto cleared = as(owner, {"send", "p", "--from", "w", "after"});
  EXPECT_EQ(cleared.exit_code, 0) << "the owner is locked out by a look's files\n"
                                  << cleared.summary();
  EXPECT_EQ(tree_of(root), before);
  EXPECT_EQ(as(owner, {"count", "p"}).out, "p: 6 pending\n");
}

TEST(DiskFull, ClearErrorNoRowLostAndAllWorksOnceSpaceReturns) {
  fs::path used;
  {
    const perch_test::TempDir tmp;
    used = tmp.path();
    fill_the_disk(tmp.path());
  }
  EXPECT_FALSE(fs::exists(used)) << "the test's directory is left behind";
}
#endif

// --- Names and paths.

// Where each name leads, through the library: refused before anything exists, refused as a path
// the engine cannot take, refused by the file system, or a plain spool inside the root.
TEST(NamesAndPaths, HostileNamesAreRefusedOrStayInsideTheRoot) {
  enum class Outcome { kRefused, kInvalidPath, kFileSystem, kSpool };
  const perch_test::TempDir tmp;
  const fs::path outer = tmp / "outer";
  const fs::path absolute = tmp / "absolute";
  // On Windows a name must also be UTF-8 and a Windows file name (no ':', '?', device names).
  const Outcome windows_refused = perch_test::kWindows ? Outcome::kRefused : Outcome::kSpool;
  const struct {
    std::string label;
    std::string name;
    Outcome outcome;
  } cases[] = {
      {"empty", "", Outcome::kRefused},
      {"dot", ".", Outcome::kRefused},
      {"dotdot", "..", Outcome::kRefused},
      {"parent", "../x", Outcome::kRefused},
      {"absolute", perch_test::utf8(absolute), Outcome::kRefused},
      {"slash", "a/b", Outcome::kRefused},
      {"backslash", "a\\b", Outcome::kRefused},
      {"nul", "a\0b"s, Outcome::kRefused},
      {"invalid_utf8", "bad\xff\xfe",
       perch_test::kWindows ? Outcome::kRefused : Outcome::kInvalidPath},
      {"uri", "file:x?mode=memory", windows_refused},
      {"uri_escapes", "x%2fy?immutable=1", windows_refused},
      {"device", "NUL", windows_refused},
      {"trailing_dot", "agent.", windows_refused},
      {"300_bytes", std::string(300, 'n'), Outcome::kFileSystem},
  };
  std::vector<std::pair<std::string, std::string>> figures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Names only Windows treats apart; elsewhere they are plain spools like "uri".
    if (!perch_test::kWindows && (c.label == "device" || c.label == "trailing_dot")) continue;
    // Prefixed: a label as a directory name could itself be a Windows device ("nul").
    const fs::path root = outer / ("case_" + c.label);
    fs::create_directories(root);
    auto outside_before = tree_of(tmp.path());

    const auto sent = spool::send_message(c.name, root, "a", "hello");
    std::string result = sent ? "spool" : sent.error().describe();
    switch (c.outcome) {
      case Outcome::kRefused:
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().is<spool::InvalidPerchName>()) << result;
        break;
      case Outcome::kInvalidPath:
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().is<spool::InvalidPath>()) << result;
        break;
      case Outcome::kFileSystem:
        ASSERT_FALSE(sent);
        EXPECT_TRUE(sent.error().is<spool::FileSystemFailure>()) << result;
        break;
      case Outcome::kSpool: {
        ASSERT_TRUE(sent) << result;
        // A real file at the literal name, read back by a later open: not a memory database,
        // not an immutable one.
        const fs::path file = root / perch_test::utf8_path(c.name) / "spool.db";
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(query_int(file, "SELECT COUNT(*) FROM messages"), 1);
        auto drained = spool::drain_all(c.name, root);
        ASSERT_TRUE(drained) << drained.error().describe();
        EXPECT_EQ(*drained, std::vector<std::string>{"__REPLY_TO__:a\nhello"});
        EXPECT_EQ(query_int(file, "SELECT delivered FROM messages"), 1);
        break;
      }
    }
    // Only the root may have gained anything; for every refusal before the engine, not even it.
    auto outside_after = tree_of(tmp.path());
    const auto inside = [&](const std::string& entry) {
      return entry.starts_with("outer/case_" + c.label + "/");
    };
    std::erase_if(outside_after, inside);
    std::erase_if(outside_before, inside);
    EXPECT_EQ(outside_after, outside_before);
    if (c.outcome == Outcome::kRefused || c.outcome == Outcome::kFileSystem) {
      EXPECT_TRUE(fs::is_empty(root)) << "created inside the root for a refused name";
    }
    figures.emplace_back(c.label, "\"" + result.substr(0, 60) + "\"");
  }
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists(outer / "x"));
  print_figures("names_library", figures);
}

// The same names through the tool (a NUL cannot be in an argument): refused names exit 2 and
// create nothing, the rest behave as in the library.
TEST(NamesAndPaths, TheToolRefusesBeforeCreatingAnything) {
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directories(root);  // a failed open keeps the parents it made, the root among them
  const int windows_refused = perch_test::kWindows ? 2 : 0;
  const struct {
    std::string name;
    int exit_code;
  } cases[] = {
      {"", 2},
      {".", 2},
      {"..", 2},
      {"../x", 2},
      {perch_test::utf8(tmp / "abs"), 2},
      {"a/b", 2},
      {"a\\b", 2},
      {"bad\xff\xfe", 2},
      {std::string(300, 'n'), 1},
      {"file:x?mode=memory", windows_refused},
      {"x%2fy?immutable=1", windows_refused},
      {"NUL", windows_refused},
  };
  std::string codes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!perch_test::kWindows && c.name == "NUL") continue;  // a plain name off Windows
    if (perch_test::kWindows && c.name.starts_with("bad\xff")) {
      std::cout << "skipped on Windows: " << perch_test::kNoBytesInArgumentsOnWindows << '\n';
      continue;
    }
    const auto before = tree_of(tmp.path());
    const auto r = run_tool(on_root(root, {"send", c.name, "--from", "a", "hello"}));
    EXPECT_EQ(r.exit_code, c.exit_code) << r.summary();
    EXPECT_TRUE(clean_exit(r)) << r.summary();
    if (c.exit_code != 0) {
      EXPECT_EQ(tree_of(tmp.path()), before) << "created something for a refused name";
      EXPECT_FALSE(r.err.empty());
    } else {
      const auto count = run_tool(on_root(root, {"--json", "count", c.name}));
      EXPECT_EQ(nlohmann::json::parse(count.out)["pending"], 1) << count.summary();
    }
    codes += (codes.empty() ? "" : ",") + std::to_string(r.exit_code);
  }
  EXPECT_FALSE(fs::exists(tmp / "abs"));
  EXPECT_FALSE(fs::exists(tmp / "x"));
  print_figures("names_tool", {{"exit_codes", codes}});
}

// A sender or body that is not UTF-8 could never be taken out again, so it is never written.
TEST(NamesAndPaths, TextThatIsNotUtf8IsNotWritten) {
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  for (const auto& [from, body, index] :
       {std::tuple{"a"s, "bad\xc3"s, 2}, std::tuple{"\xff"s, "fine"s, 1},
        std::tuple{"a"s, "surrogate \xed\xa0\x80"s, 2}}) {
    const auto sent = spool::send_message("p", root, from, body);
    ASSERT_FALSE(sent);
    const auto* invalid = sent.error().get_if<spool::InvalidText>();
    ASSERT_NE(invalid, nullptr) << sent.error().describe();
    EXPECT_EQ(invalid->index, index);
  }
  EXPECT_FALSE(fs::exists(root));
  // The messages after such an attempt still flow.
  ASSERT_TRUE(spool::send_message("p", root, "a", "good"));
  auto drained = spool::drain_one("p", root);
  ASSERT_TRUE(drained) << drained.error().describe();
  EXPECT_EQ(*drained, "__REPLY_TO__:a\ngood");
}

// --- The clock before 1970.

TEST(ClockBeforeEpoch, EveryClockReaderStopsAndNothingIsLeftHeld) {
  if (perch_test::kWindows) GTEST_SKIP() << perch_test::kNoFaketimeOnWindows;
  const auto library = perch_test::faketime_library();
  if (!library) GTEST_SKIP() << "libfaketime not installed (scripts/install-deps installs it)";
  const perch_test::TempDir tmp;
  const fs::path root = tmp / "root";
  const fs::path file = root / "p" / "spool.db";
  ASSERT_TRUE(spool::send_message("p", root, "a", "waiting"));
  const auto rows = [&] { return perch_test::RawDb(file).rows("SELECT * FROM messages"); };
  auto before = rows();

  const auto env = perch_test::faketime_env(*library, "1969-12-31 23:59:00");
  std::string outcomes;
  for (const auto& op : kOperations) {
    SCOPED_TRACE(shown(op));
    auto run = on_root(root, op);
    run.env = env;
    const auto r = run_tool(run);
    EXPECT_TRUE(clean_exit(r)) << r.summary();
    if (op[0] == "mark") {
      // Marking reads no clock: it applies no expiry.
      EXPECT_EQ(r.exit_code, 0) << r.summary();
      outcomes += std::string(outcomes.empty() ? "" : ",") + "ok";
      before = rows();
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.summary();
    EXPECT_TRUE(r.one_error_line()) << r.err;
    EXPECT_NE(r.err.find(": System clock before UNIX epoch"), std::string::npos) << r.err;
    outcomes += std::string(outcomes.empty() ? "" : ",") + "stop";
    EXPECT_EQ(rows(), before) << "changed by a stopped operation";
  }
  // With the real clock the spool answers at once: no stopped operation left a lock behind.
  const auto after = run_tool(on_root(root, {"--json", "drain", "p"}));
  EXPECT_EQ(after.exit_code, 0) << after.summary();
  print_figures("clock_before_epoch", {{"outcomes(count,peek,drain,drain_all,mark,send)", outcomes},
                                       {"next_op_ms", str(millis(after.elapsed))}});
}

// --- Spool files that are not files: a FIFO, a directory, a device.

// Every library call that opens a spool, on perch "p" under the root given, one line each:
// "name|kind|file" for a refusal as NotAFile, "name|other|description" or "name|ok" otherwise.
// Run as a child process, so that an open that blocks ends at the run's time limit instead of
// hanging the test.
const perch_test::Role open_every_way_role("open-every-way", [](const std::string& argument) {
  const fs::path root = perch_test::utf8_path(argument);
  std::string out;
  const auto line = [&](const char* name, const auto& result) {
    out += name;
    if (result) {
      out += "|ok\n";
    } else if (const auto* refused = result.error().template get_if<spool::NotAFile>()) {
      out += "|" + refused->kind + "|" + perch_test::utf8(refused->file) + "\n";
    } else {
      out += "|other|" + result.error().describe() + "\n";
    }
  };
  line("pending_count", spool::pending_count("p", root));
  line("peek_all", spool::peek_all("p", root));
  line("drain_one", spool::drain_one("p", root));
  line("drain_all", spool::drain_all("p", root));
  line("prune_delivered", spool::prune_delivered("p", root, 100));
  line("send_message", spool::send_message("p", root, "w", "hello"));
  line("open_spool", spool::open_spool("p", root));
  line("Spool::open", spool::Spool::open("p", root));
  auto look = spool::Spool::open("p", root, {.read_only = true});
  line("Spool::open read-only", look);
  if (look) line("stats", look->stats());
  perch_test::write_raw(1, out);
  return 0;
});

TEST(NotAFile, EveryOpenRefusesAFifoDirectoryOrDeviceAtOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no FIFOs and no device files to put at a path";
#else
  struct Case {
    const char* what;
    const char* name;  // what is put in the perch directory
    const char* kind;  // as the error says
    std::function<void(const fs::path& at)> make;
  };
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); };
  const Case cases[] = {
      {"a FIFO for the spool file", "spool.db", "a FIFO", fifo},
      {"a FIFO for the log", "spool.db-wal", "a FIFO", fifo},
      {"a FIFO for the log index", "spool.db-shm", "a FIFO", fifo},
      {"a directory for the spool file", "spool.db", "a directory",
       [](const fs::path& at) { fs::create_directory(at); }},
      {"a link to a device for the spool file", "spool.db", "a character device",
       [](const fs::path& at) { fs::create_symlink("/dev/null", at); }},
  };
  const std::vector<std::string> names = {
      "pending_count", "peek_all",        "drain_one",
      "drain_all",     "prune_delivered", "send_message",
      "open_spool",    "Spool::open",     "Spool::open read-only"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const perch_test::TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path dir = root / "p";
    // The log and its index are only made beside a spool file, which the engine would open.
    if (std::string_view(c.name) != "spool.db") {
      ASSERT_TRUE(spool::send_message("p", root, "w", "kept"));
    } else {
      fs::create_directories(dir);
    }
    c.make(dir / c.name);
    const auto before = tree_of(tmp.path());

    const auto r = perch_test::Child::start(
                       {.env = {perch_test::role_entry("open-every-way", perch_test::utf8(root))},
                        .limit = std::chrono::seconds(30),
                        .program = perch_test::utf8(perch_test::self_executable())})
                       .finish();
    ASSERT_FALSE(r.killed_at_limit) << "an open blocked on " << c.name << "\n" << r.summary();
    ASSERT_EQ(r.exit_code, 0) << r.summary();
    std::string expected;
    for (const auto& name : names) {
      expected += name + "|" + c.kind + "|" + perch_test::utf8(dir / c.name) + "\n";
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(tree_of(tmp.path()), before) << "a refused open created or removed something";
  }
#endif
}

}  // namespace
