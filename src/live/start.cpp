// SPDX-License-Identifier: Apache-2.0
#include <perch/live/start.hpp>

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/platform.hpp"
#include "common/windows_names.hpp"
#include "live/file_steps.hpp"

namespace live::start {

namespace {

namespace fs = std::filesystem;
using namespace steps;

bool no_new_file_allowed(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// The copy's fate: written and put in place, or why not.
struct Written {
  RelocationOutcome outcome = RelocationOutcome::kCopyFailed;
  std::uint64_t length = 0;
  std::error_code error;
};

Written failed(std::error_code error) { return {RelocationOutcome::kCopyFailed, 0, error}; }

// Writes the copy as a new file, syncs it and only then puts it in place of the destination, so a
// failure at any step leaves an earlier destination file as it was.
Written write_new_file(Copy& copy, const Handle& in, const RegularFile& from, const Directory& dir,
                       const std::string& name, Destination destination) {
  const Result<Copied> copied = copy_contents(in, from.size, copy.handle);
  Result<void> done = copied ? sync(copy.handle) : std::unexpected(copied.error());
  if (done && copied->source_shrank) {
    discard_copy(dir, copy);
    return {RelocationOutcome::kSourceShrank, 0, {}};
  }
  if (done) done = place_copy(dir, copy, name, destination);
  if (!done) {
    discard_copy(dir, copy);
    return failed(done.error());
  }
  // Only the destination's name holds the copy now; the new entry must be on disk before the
  // source is emptied.
  if (done = copy.handle.close_checked(); done) done = sync_directory(dir);
  if (!done) return failed(done.error());
  return {RelocationOutcome::kRelocated, copied->length, {}};
}

// Where the directory takes no new file, the destination file's own content is replaced: not
// atomic, but still complete, synced and checked before the source is touched.
Written write_in_place(Handle out, const Handle& in, const RegularFile& from) {
  Result<void> done = set_length(out, 0);
  const Result<Copied> copied =
      done ? copy_contents(in, from.size, out) : std::unexpected(done.error());
  if (!copied) return failed(copied.error());
  if (copied->source_shrank) return {RelocationOutcome::kSourceShrank, 0, {}};
  done = sync(out);
  if (done) {
    const Result<std::uint64_t> length = length_of(out);
    if (!length) done = std::unexpected(length.error());
    if (length && *length != copied->length) {
      done = std::unexpected(std::make_error_code(std::errc::io_error));
    }
  }
  if (done) done = out.close_checked();
  if (!done) return failed(done.error());
  return {RelocationOutcome::kRelocated, copied->length, {}};
}

Written write_copy(const Handle& in, const RegularFile& from, const Directory& dir,
                   const std::string& name, Destination destination) {
  // A write past a file-size limit must fail, not end the caller's process.
  const QuietFileSizeLimit quiet;
  Result<Copy> copy = create_copy(dir, from.permissions);
  if (copy) return write_new_file(*copy, in, from, dir, name, destination);
  if (destination == Destination::kReplaceable && no_new_file_allowed(copy.error())) {
    Result<Handle> out = open_in_place(dir, name, from.identity);
    if (out) return write_in_place(std::move(*out), in, from);
  }
  return failed(copy.error());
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

RelocationReport report(RelocationOutcome outcome, std::uint64_t bytes = 0,
                        std::error_code error = {}) {
  return {outcome, bytes, error};
}

RelocationReport relocate(const fs::path& source, const fs::path& dest_dir,
                          std::string_view file_name) {
  using enum RelocationOutcome;
  if (!is_plain_file_name(file_name)) return report(kInvalidFileName);

  const Source in = open_source(source);
  switch (in.status) {
    case SourceOpen::kOpened:
      break;
    case SourceOpen::kMissing:
      return report(kSourceMissing);
    case SourceOpen::kNotRegular:
      return report(kSourceNotRegular);
    case SourceOpen::kFailed:
      return report(kSourceUnreadable, 0, in.error);
  }
  if (!regular_file(in.handle)) return report(kSourceNotRegular);
  // A second relocation of the same file would copy while the first empties it, and could put a
  // short copy over the full one.
  const Result<bool> locked = lock_source(in.handle);
  if (!locked) return report(kSourceUnreadable, 0, locked.error());
  if (!*locked) return report(kSourceBusy);
  // Read again under the lock: the relocation that held it may have emptied the file meanwhile.
  const std::optional<RegularFile> from = regular_file(in.handle);
  if (!from) return report(kSourceNotRegular);
  if (from->size == 0) return report(kSourceEmpty);

  if (const Result<void> made = create_directories_synced(dest_dir); !made) {
    return report(kDirectoryFailed, 0, made.error());
  }
  const Result<Directory> dir = open_directory(dest_dir);
  if (!dir) return report(kDirectoryFailed, 0, dir.error());

  const std::string name(file_name);
  // A destination that is the source itself (same directory and name, `dir/.`, a link to the
  // source's directory, a hard link, a bind mount) is told by identity, not by spelling: copying
  // onto it and then emptying it would lose every byte.
  const Destination destination = destination_at(*dir, name, from->identity);
  if (destination == Destination::kRefused) return report(kDestinationRefused);
  remove_stale_copies(*dir);

  const Written written = write_copy(in.handle, *from, *dir, name, destination);
  if (written.outcome != kRelocated) return {written.outcome, 0, written.error};

  if (const Result<void> emptied = empty_source(in.handle, source, from->identity); !emptied) {
    return report(kNotEmptied, written.length, emptied.error());
  }
  return report(kRelocated, written.length);
}

}  // namespace

RelocationReport relocate_log_file_reporting(const fs::path& source, const fs::path& dest_dir,
                                             std::string_view file_name) noexcept {
  // Path building may allocate, which happens only before anything is written.
  try {
    return relocate(source, dest_dir, file_name);
  } catch (...) {
    return {RelocationOutcome::kCopyFailed, 0, std::make_error_code(std::errc::not_enough_memory)};
  }
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       std::string_view file_name) noexcept {
  static_cast<void>(relocate_log_file_reporting(source, dest_dir, file_name));
}

std::string_view describe(RelocationOutcome outcome) noexcept {
  switch (outcome) {
    case RelocationOutcome::kRelocated:
      return "relocated";
    case RelocationOutcome::kSourceMissing:
      return "source missing";
    case RelocationOutcome::kSourceEmpty:
      return "source empty";
    case RelocationOutcome::kSourceNotRegular:
      return "source is not a regular file";
    case RelocationOutcome::kSourceUnreadable:
      return "source cannot be read";
    case RelocationOutcome::kSourceBusy:
      return "another relocation of the source is under way";
    case RelocationOutcome::kInvalidFileName:
      return "file name is not one plain component";
    case RelocationOutcome::kDirectoryFailed:
      return "destination directory cannot be made";
    case RelocationOutcome::kDestinationRefused:
      return "destination refused";
    case RelocationOutcome::kCopyFailed:
      return "copy failed";
    case RelocationOutcome::kSourceShrank:
      return "source got shorter while it was copied";
    case RelocationOutcome::kNotEmptied:
      return "copied, but the source was not emptied";
  }
  return "unknown outcome";
}

}  // namespace live::start
