// SPDX-License-Identifier: Apache-2.0
// The file-system steps a relocation takes, one implementation per system
// (file_steps_posix.cpp, file_steps_windows.cpp); start.cpp decides which step follows which.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace live::start::steps {

template <typename T>
using Result = std::expected<T, std::error_code>;

// An open file or directory (a descriptor on POSIX, a HANDLE on Windows), closed when it goes out
// of scope unless closed with close_checked. Both systems' "no handle" is -1.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(std::intptr_t native) noexcept : native_(native) {}
  Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (is_open()) close_native(native_);
  }

  std::intptr_t native() const noexcept { return native_; }
  bool is_open() const noexcept { return native_ != kNone; }

  // A failed close can be where a failed write-back shows, so the copy's close is checked.
  // Closing a handle already closed succeeds.
  Result<void> close_checked() noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;
  static bool close_native(std::intptr_t native) noexcept;
  std::intptr_t native_ = kNone;
};

// What identifies a file whatever path reaches it: device and inode, or volume serial number
// and file index.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct RegularFile {
  FileIdentity identity;
  std::uint64_t size = 0;
  unsigned permissions = 0;  // POSIX permission bits; not used on Windows
};

// The destination directory, opened once and held open while the copy is made in it.
struct Directory {
  Handle handle;
  std::filesystem::path path;
};

enum class SourceOpen { kOpened, kMissing, kNotRegular, kFailed };
struct Source {
  SourceOpen status = SourceOpen::kFailed;
  Handle handle;
  std::error_code error;
};
// The source, opened for reading without following a link at its name and without blocking.
Source open_source(const std::filesystem::path& source);
// What the open handle is, when it is a regular file.
std::optional<RegularFile> regular_file(const Handle& file);
// Takes the lock that keeps two relocations of one file apart, held until the handle closes;
// false when another handle holds it. Where the file system has no such lock, it is not taken.
Result<bool> lock_source(const Handle& source);

// Creates the missing directories, each one synced into its parent (a failed creation shows when
// the directory is opened).
Result<void> create_directories_synced(const std::filesystem::path& dir);
// The directory, when its last component is a directory and not a link.
Result<Directory> open_directory(const std::filesystem::path& dir);

enum class Destination { kFree, kReplaceable, kRefused };
// What stands at the name: nothing, a regular file that the copy may replace, or something it
// must not (a link, anything but a regular file, the source itself however reached).
Destination destination_at(const Directory& dir, const std::string& name,
                           const FileIdentity& source);

// Removes the temporary copies that relocations which died left in the directory, never one in
// use by a relocation still running. Failures are ignored.
void remove_stale_copies(const Directory& dir);

// The copy being written: an unnamed file where the system has them (nothing is left of it if we
// die), else a new file under a temporary name in the directory, held so that no other
// relocation takes it for a stale one.
struct Copy {
  Handle handle;
  std::string temporary_name;  // empty for an unnamed file
};
// Fails with permission_denied (or operation_not_permitted) when no new file may be made there.
Result<Copy> create_copy(const Directory& dir, unsigned permissions);
// Puts the copy in place of (or at) `name` in the directory; afterwards only the name holds it.
Result<void> place_copy(const Directory& dir, Copy& copy, const std::string& name,
                        Destination destination);
// Closes the copy and removes its temporary name, if it has one.
void discard_copy(const Directory& dir, Copy& copy);

// The destination file opened for writing its content in place, when it is a regular file with no
// other link and not the source.
Result<Handle> open_in_place(const Directory& dir, const std::string& name,
                             const FileIdentity& source);

struct Copied {
  std::uint64_t length = 0;
  bool source_shrank = false;  // the source ended before `size` bytes: the copy is short
};
// Copies the source's bytes to `out` from offset 0, keeping holes where the system can tell them,
// and gives `out` the source's length. Starts from `size`, the length seen once the source was
// locked, and follows the source a few times when it grew meanwhile.
Result<Copied> copy_contents(const Handle& in, std::uint64_t size, const Handle& out);
Result<void> set_length(const Handle& file, std::uint64_t length);
// The file's length now.
Result<std::uint64_t> length_of(const Handle& file);
Result<void> sync(const Handle& file);
// Makes the directory's entries durable.
Result<void> sync_directory(const Directory& dir);

// Empties the file that was copied, through its handle or one opened anew on that very file;
// whatever is at its path now plays no part.
Result<void> empty_source(const Handle& source, const std::filesystem::path& path,
                          const FileIdentity& identity);

// While it lives, a write past the process's file-size limit in this thread fails (EFBIG)
// instead of raising SIGXFSZ, whose default action would end the whole program; a signal raised
// meanwhile is taken back. Nothing on Windows, which has no such limit.
class QuietFileSizeLimit {
 public:
  QuietFileSizeLimit() noexcept;
  ~QuietFileSizeLimit();
  QuietFileSizeLimit(const QuietFileSizeLimit&) = delete;
  QuietFileSizeLimit& operator=(const QuietFileSizeLimit&) = delete;

 private:
  bool was_blocked_ = true;  // the caller had it blocked already: its mask is left as it was
  bool was_pending_ = true;  // one was pending before: it is the caller's, not ours to take
};

}  // namespace live::start::steps
