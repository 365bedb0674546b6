// SPDX-License-Identifier: Apache-2.0
// Log relocation while someone keeps planting symbolic links where it reads and writes: the
// source and the destination file are swapped between a plain file and a link to a file outside
// the directories given, and the destination directory with a link to a directory outside, as
// fast as another thread can. Nothing outside may change. (The same
// links planted before the call, and the file names that are refused, are tested with the
// module's own tests.)
#if defined(_WIN32)
// Every test here swaps a link in; Windows has none to swap (see the reason).
#include <gtest/gtest.h>

#include "support/platform.hpp"

TEST(RelocationUnderPlantedLinks, ALinkSwappedInAtTheDestinationIsNeverWrittenThrough) {
  GTEST_SKIP() << perch_test::kNoLinksOnWindows;
}

TEST(RelocationUnderPlantedLinks, ALinkSwappedInAtTheSourceIsNeverEmptiedThrough) {
  GTEST_SKIP() << perch_test::kNoLinksOnWindows;
}

TEST(RelocationUnderPlantedLinks, ALinkSwappedInAtTheDestinationDirectoryNeverRedirectsTheCopy) {
  GTEST_SKIP() << perch_test::kNoLinksOnWindows;
}

TEST(RelocationUnderPlantedLinks, AHardLinkSwappedInAtTheSourceLosesNoBytes) {
  GTEST_SKIP() << "a file open for its copy cannot be replaced at its path on Windows";
}

TEST(RelocationUnderRotation, ALogRotatedMeanwhileLosesNoRecord) {
  GTEST_SKIP() << "a log open for its copy cannot be renamed away on Windows, so none is rotated "
                  "in the middle of a relocation";
}

TEST(RelocationUnderPlantedLinks, AFifoSwappedInAtTheSourceNeverBlocksTheRelocation) {
  GTEST_SKIP() << "Windows has no FIFO to put at a path";
}
#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <perch/live/start.hpp>
#include "reliability/reliability.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace perch_reliability;
using live::start::relocate_log_file;

constexpr int kRelocations = 4000;

// Runs `step` over and over on a thread of its own until stopped; counts the steps that did
// what they were meant to.
class Repeater {
 public:
  explicit Repeater(std::function<bool()> step)
      : step_(std::move(step)), thread_([this] { run(); }) {}
  ~Repeater() { stop(); }
  long swaps() const { return swaps_; }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  void run() {
    while (!stop_) {
      if (step_()) ++swaps_;
    }
  }
  std::function<bool()> step_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

enum class Link { kSymbolic, kHard };

// Replaces `at` atomically by a link of the given kind to `target`, then by a plain file holding
// `bytes`.
std::function<bool()> swap_link_and_file(const fs::path& at, const fs::path& target,
                                         const std::string& bytes, Link kind = Link::kSymbolic) {
  return [at, target, bytes, kind, link = at.parent_path() / ".planted-link",
          file = at.parent_path() / ".planted-file"] {
    std::error_code ec;
    fs::remove(link, ec);
    if (kind == Link::kHard) {
      fs::create_hard_link(target, link, ec);
    } else {
      fs::create_symlink(target, link, ec);
    }
    fs::rename(link, at, ec);
    write_file(file, bytes);
    fs::rename(file, at, ec);
    return true;
  };
}

// Exchanges the directory `at` atomically with a link to `target`, back and forth.
std::function<bool()> exchange_with_link(const fs::path& at, const fs::path& target) {
  const fs::path link = at.parent_path() / ".planted-dir-link";
  fs::create_directory_symlink(target, link);
  return [at, link] {
    return ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE) == 0;
  };
}

struct Dirs {
  perch_test::TempDir tmp;
  fs::path src = tmp / "src";
  fs::path dst = tmp / "dst";
  fs::path outside = tmp / "outside";
  Dirs() {
    fs::create_directories(src);
    fs::create_directories(dst);
    fs::create_directories(outside);
    write_file(outside / "secret.txt", "keep");
  }
  std::map<std::string, std::string> outside_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(outside)) {
      files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
  }
};

TEST(RelocationUnderPlantedLinks, ALinkSwappedInAtTheDestinationIsNeverWrittenThrough) {
  const Dirs d;
  const auto before = d.outside_files();
  int copies = 0, relocations = 0;
  long swaps = 0;
  {
    // One link to a file that exists, one to a name that does not: neither may be written.
    Repeater existing(
        swap_link_and_file(d.dst / "agent.log", d.outside / "secret.txt", "earlier copy"));
    Repeater dangling(
        swap_link_and_file(d.dst / "other.log", d.outside / "created.txt", "earlier copy"));
    // As many swaps as relocations at least, however the two threads are scheduled.
    int i = 0;
    for (; i < kRelocations || existing.swaps() + dangling.swaps() < kRelocations; ++i) {
      const std::string log = "line " + std::to_string(i) + "\n";
      write_file(d.src / "agent.log", log);
      relocate_log_file(d.src / "agent.log", d.dst, i % 2 == 0 ? "agent.log" : "other.log");
      if (fs::file_size(d.src / "agent.log") == 0) ++copies;
    }
    swaps = existing.stop() + dangling.stop();
    relocations = i;
  }
  const auto after = d.outside_files();
  print_figures("relocation_destination_race", {{"relocations", str(relocations)},
                                                {"swaps", str(swaps)},
                                                {"copies", str(copies)},
                                                {"outside_changed", str(after != before)}});
  EXPECT_EQ(after, before);
}

TEST(RelocationUnderPlantedLinks, ALinkSwappedInAtTheSourceIsNeverEmptiedThrough) {
  const Dirs d;
  write_file(d.outside / "other.log", "someone else's log\n");
  const auto before = d.outside_files();
  long swaps = 0;
  int relocations = 0;
  {
    Repeater swapper(swap_link_and_file(d.src / "agent.log", d.outside / "other.log", "our log\n"));
    for (; relocations < kRelocations || swapper.swaps() < kRelocations; ++relocations) {
      relocate_log_file(d.src / "agent.log", d.dst, "agent.log");
    }
    swaps = swapper.stop();
  }
  const auto after = d.outside_files();
  print_figures("relocation_source_race", {{"relocations", str(relocations)},
                                           {"swaps", str(swaps)},
                                           {"outside_changed", str(after != before)}});
  EXPECT_EQ(after, before);
}

// A hard link at the source when the relocation opens it is the source, and is relocated; one
// put there after the copy is another file, which must not be emptied. Each swap links in a new
// file of someone else's: afterwards each holds its bytes, or a copy does.
TEST(RelocationUnderPlantedLinks, AHardLinkSwappedInAtTheSourceLosesNoBytes) {
  constexpr int kSwaps = 1000;
  const Dirs d;
  const auto theirs = [](long i) { return "someone else's log " + str(i) + "\n"; };
  std::atomic<long> made{0};
  long swaps = 0;
  int relocations = 0;
  {
    Repeater swapper([&] {
      const long i = made;
      const fs::path victim = d.outside / ("other-" + str(i) + ".log");
      write_file(victim, theirs(i));
      ++made;
      return swap_link_and_file(d.src / "agent.log", victim, "our log\n", Link::kHard)();
    });
    for (; relocations < kSwaps || swapper.swaps() < kSwaps; ++relocations) {
      relocate_log_file(d.src / "agent.log", d.dst, "copy-" + std::to_string(relocations));
    }
    swaps = swapper.stop();
  }
  std::set<std::string> copied;
  for (const auto& entry : fs::directory_iterator(d.dst)) copied.insert(read_file(entry.path()));
  std::vector<long> lost;
  long relocated = 0;
  for (long i = 0; i < made; ++i) {
    const bool kept = read_file(d.outside / ("other-" + str(i) + ".log")) == theirs(i);
    if (!kept && !copied.contains(theirs(i))) lost.push_back(i);
    if (!kept) ++relocated;
  }
  print_figures("relocation_source_hard_link_race", {{"relocations", str(relocations)},
                                                     {"swaps", str(swaps)},
                                                     {"relocated_while_linked", str(relocated)},
                                                     {"lost", str(lost.size())}});
  EXPECT_EQ(lost, std::vector<long>{}) << "emptied, and in no copy";
}

TEST(RelocationUnderPlantedLinks, ALinkSwappedInAtTheDestinationDirectoryNeverRedirectsTheCopy) {
  const Dirs d;
  const auto before = d.outside_files();
  int copies = 0, relocations = 0;
  long swaps = 0;
  {
    Repeater swapper(exchange_with_link(d.dst, d.outside));
    for (; relocations < kRelocations || swapper.swaps() < kRelocations; ++relocations) {
      write_file(d.src / "agent.log", "line " + std::to_string(relocations) + "\n");
      relocate_log_file(d.src / "agent.log", d.dst, "agent.log");
      if (fs::file_size(d.src / "agent.log") == 0) ++copies;
    }
    swaps = swapper.stop();
  }
  const auto after = d.outside_files();
  print_figures("relocation_directory_race", {{"relocations", str(relocations)},
                                              {"swaps", str(swaps)},
                                              {"copies", str(copies)},
                                              {"outside_changed", str(after != before)}});
  EXPECT_EQ(after, before);
  EXPECT_GT(swaps, 0) << "the directory was never swapped for the link";
}

// --- Rotation: the log renamed away and a new one made at its path, as logrotate does.

TEST(RelocationUnderRotation, ALogRotatedMeanwhileLosesNoRecord) {
  constexpr int kRotations = 3000;
  const Dirs d;
  const fs::path source = d.src / "agent.log";
  write_file(source, "record 0\n");
  std::atomic<bool> rotating{true};
  int relocations = 0;
  {
    std::thread rotator([&] {
      std::error_code ec;
      for (int i = 1; i <= kRotations; ++i) {
        fs::rename(source, d.src / ("agent.log." + std::to_string(i)), ec);
        write_file(source, "record " + std::to_string(i) + "\n");
      }
      rotating = false;
    });
    for (; rotating; ++relocations) {
      relocate_log_file(source, d.dst, "copy-" + std::to_string(relocations));
    }
    rotator.join();
  }
  // Every record is somewhere: in a copy, a rotated log or the log itself.
  std::set<std::string> records;
  int rotated_and_emptied = 0;
  for (const fs::path& dir : {d.src, d.dst}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string bytes = read_file(entry.path());
      if (bytes.empty() && dir == d.src && entry.path() != source) ++rotated_and_emptied;
      for (std::size_t at = 0, end; (end = bytes.find('\n', at)) != std::string::npos;
           at = end + 1) {
        records.insert(bytes.substr(at, end - at));
      }
    }
  }
  std::vector<int> lost;
  for (int i = 0; i <= kRotations; ++i) {
    if (!records.contains("record " + std::to_string(i))) lost.push_back(i);
  }
  print_figures("relocation_rotation_race", {{"relocations", str(relocations)},
                                             {"rotations", str(kRotations)},
                                             {"rotated_then_emptied", str(rotated_and_emptied)},
                                             {"lost", str(lost.size())}});
  EXPECT_EQ(lost, std::vector<int>{}) << "records in no file";
}

// --- A FIFO at the source: a relocation that opened it to empty it would wait for a reader.

// Relocates SOURCE|DEST_DIR while another thread swaps a FIFO and a plain file at SOURCE;
// prints how many of each.
const perch_test::Role fifo_swaps_role("fifo_swaps", [](const std::string& argument) {
  const std::vector<std::string> fields = perch_test::role_fields(argument);
  if (fields.size() != 2) return 2;
  const fs::path source = fields[0];
  const fs::path fifo = source.parent_path() / ".planted-fifo";
  const fs::path file = source.parent_path() / ".planted-file";
  int relocations = 0;
  long swaps = 0;
  {
    Repeater swapper([&] {
      std::error_code ec;
      fs::remove(fifo, ec);
      if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
      fs::rename(fifo, source, ec);
      write_file(file, "our log\n");
      fs::rename(file, source, ec);
      return true;
    });
    for (; relocations < kRelocations || swapper.swaps() < kRelocations; ++relocations) {
      relocate_log_file(source, fields[1], "agent.log");
    }
    swaps = swapper.stop();
  }
  perch_test::write_raw(1, str(relocations) + " " + str(swaps) + "\n");
  return 0;
});

TEST(RelocationUnderPlantedLinks, AFifoSwappedInAtTheSourceNeverBlocksTheRelocation) {
  const Dirs d;
  // In a child with a time limit: a relocation blocked in an open would hold it to the end.
  perch_test::Child child = perch_test::start_role(
      "fifo_swaps", perch_test::utf8(d.src / "agent.log") + "|" + perch_test::utf8(d.dst));
  const perch_test::ProcessResult r = child.finish();
  print_figures("relocation_source_fifo_race", {{"relocations_and_swaps", r.out}});
  EXPECT_EQ(r.exit_code, 0) << r.summary();
  EXPECT_FALSE(r.killed_at_limit) << "a relocation was blocked by the FIFO";
}

}  // namespace
#endif
