// SPDX-License-Identifier: Apache-2.0
// Log relocation: copy an agent's log into a destination directory, then empty it in place.
//
// Keeps no state. Relocations of one source exclude each other (a second one at the same time
// gives up, see kSourceBusy); nothing else is locked. Not atomic: bytes appended to the source
// after the copy is complete and before it is emptied end up in neither file, so callers must
// not let anyone write to it meanwhile.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace live::start {

// Copies `source` to `dest_dir` / `file_name` (creating `dest_dir` with its parents, replacing a
// regular file already there), then truncates `source` to 0 bytes. The copy gets the source's
// permissions (less the umask), keeps its holes, and is on disk, synced with its directory,
// before the source is touched; a failure at any step leaves the source as it was, and a copy
// that cannot be finished is removed (where the system has unnamed files, nothing of it survives
// even a crash). Only the file that was copied is emptied, through the descriptor it was copied
// from: a file renamed, linked or put into its place meanwhile is left alone. A missing or empty
// source, a `file_name` that is not one plain path component, a symbolic link at the source, the
// destination directory's last component or the destination file, and a destination that is the
// source itself by any route end it before anything is written. A write past the process's
// file-size limit fails instead of raising SIGXFSZ. Where the destination directory takes no new
// file but holds a writable regular file of that name (with no other link), that file's content
// is replaced in place, still complete and synced before the source is touched (not atomic: a
// crash meanwhile leaves the source whole and the destination partial). Every failure ends it
// quietly; relocate_log_file_reporting says what happened.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name) noexcept;

// What a relocation did, or where it stopped. After every outcome but kRelocated the source holds
// all its bytes, and a destination file is as it was or holds the whole copy; only a copy being
// written in place (kCopyFailed, kSourceShrank) can leave it partial.
enum class RelocationOutcome {
  kRelocated,           // copied (bytes_copied) and the source emptied
  kSourceMissing,       // nothing at the source's path
  kSourceEmpty,         // the source holds 0 bytes: nothing to do, nothing created
  kSourceNotRegular,    // a link, a directory, a FIFO or a device at the source's path
  kSourceUnreadable,    // the source could not be opened or examined (error)
  kSourceBusy,          // another relocation of the same file is under way
  kInvalidFileName,     // `file_name` is not one plain path component
  kDirectoryFailed,     // the destination directory could not be made, synced or opened (error)
  kDestinationRefused,  // a link, something other than a regular file, or the source itself is
                        // at the destination
  kCopyFailed,          // the copy could not be written, synced or put in place, or made
                        // durable there (error)
  kSourceShrank,        // the source got shorter while it was copied: no copy was put in place
  kNotEmptied,          // the copy is in place, but the source could not be emptied (error) and
                        // keeps its bytes
};

struct RelocationReport {
  RelocationOutcome outcome = RelocationOutcome::kSourceMissing;
  std::uint64_t bytes_copied = 0;  // the copy's length, once one is in place
  std::error_code error;           // the system's error of the step that failed, when one did
};

// relocate_log_file, step for step, telling its caller what it did or why not.
[[nodiscard]] RelocationReport relocate_log_file_reporting(const std::filesystem::path& source,
                                                           const std::filesystem::path& dest_dir,
                                                           std::string_view file_name) noexcept;

// A short English description of the outcome, such as "source missing".
std::string_view describe(RelocationOutcome outcome) noexcept;

}  // namespace live::start
