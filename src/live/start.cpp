// SPDX-License-Identifier: Apache-2.0
#include <perch/live/start.hpp>

#include <optional>
#include <random>
#include <string>
#include <utility>

#include "common/platform.hpp"
#include "common/windows_names.hpp"
#include "live/file_steps.hpp"

namespace live::start {

namespace {

namespace fs = std::filesystem;
using namespace steps;

// A new file beside the destination, never one already there. The copy has at most the
// permissions the source had.
std::optional<std::pair<Handle, std::string>> create_temporary(const Directory& dir,
                                                               unsigned permissions) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".relocating-";
    for (int i = 0; i < 12; ++i) name += kAlphabet[pick(random)];
    NewFile created = create_new(dir, name, permissions);
    if (created.handle.is_open()) return std::pair(std::move(created.handle), std::move(name));
    if (!created.name_taken) break;
  }
  return std::nullopt;
}

// Writes the copy under a temporary name, syncs and closes it, and only then puts it in place of
// the destination, so a failure at any step leaves an earlier destination file as it was.
bool write_copy(const Handle& source, const RegularFile& from, const Directory& dir,
                const std::string& name) {
  auto temporary = create_temporary(dir, from.permissions);
  if (!temporary) return false;
  auto& [out, temporary_name] = *temporary;
  const bool written = copy_bytes(source, out) && sync(out) && out.close_checked() &&
                       rename_within(dir, temporary_name, name);
  if (!written) {
    remove_within(dir, temporary_name);
    return false;
  }
  // The new directory entry must be on disk before the source is emptied.
  return sync_directory(dir);
}

// One plain component only: anything else could place the copy outside `dest_dir`. On Windows
// also one that the system would not change or send to a device ("NUL", "log.", "a:stream").
bool is_plain_file_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return false;
  }
  if constexpr (common::platform::kWindowsFileNames) {
    return name.find('\\') == std::string_view::npos &&
           common::spool::windows_name_fault(name) == nullptr;
  }
  return true;
}

void relocate(const fs::path& source, const fs::path& dest_dir, std::string_view file_name) {
  if (!is_plain_file_name(file_name)) return;

  const Handle in = open_source(source);
  if (!in.is_open()) return;
  const std::optional<RegularFile> from = regular_file(in);
  if (!from || from->size == 0) return;

  if (!create_directories_synced(dest_dir)) return;
  const std::optional<Directory> dir = open_directory(dest_dir);
  if (!dir) return;

  const std::string name(file_name);
  // A destination that is the source itself (same directory and name, `dir/.`, a link to the
  // source's directory, a hard link, a bind mount) is told by identity, not by spelling: copying
  // onto it and then emptying it would lose every byte.
  if (destination_at(*dir, name, from->identity) == Destination::kRefused) return;
  if (!write_copy(in, *from, *dir, name)) return;

  empty_source(source);
}

}  // namespace

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) noexcept {
  // Path building may allocate; running out of memory is one more failure that stays quiet.
  try {
    relocate(source, dest_dir, file_name);
  } catch (...) {
  }
}

}  // namespace live::start
