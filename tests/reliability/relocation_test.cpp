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
#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <perch/live/start.hpp>
#include "reliability/reliability.hpp"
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

// Replaces `at` atomically by a link to `target`, then by a plain file holding `bytes`.
std::function<bool()> swap_link_and_file(const fs::path& at, const fs::path& target,
                                         const std::string& bytes) {
  return [at, target, bytes, link = at.parent_path() / ".planted-link",
          file = at.parent_path() / ".planted-file"] {
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(target, link, ec);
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

}  // namespace
#endif
