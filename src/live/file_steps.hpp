// SPDX-License-Identifier: Apache-2.0
// The file-system steps a relocation takes, one implementation per system
// (file_steps_posix.cpp, file_steps_windows.cpp); start.cpp decides which step follows which.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace live::start::steps {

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
  bool close_checked() noexcept { return close_native(std::exchange(native_, kNone)); }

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

// The source, opened for reading without following a link at its name.
Handle open_source(const std::filesystem::path& source);
// What the open handle is, when it is a regular file.
std::optional<RegularFile> regular_file(const Handle& file);
// Creates the missing directories; false only when making one of them durable failed (a failed
// creation shows when the directory is opened).
bool create_directories_synced(const std::filesystem::path& dir);
// The directory, when its last component is a directory and not a link.
std::optional<Directory> open_directory(const std::filesystem::path& dir);

enum class Destination { kFree, kReplaceable, kRefused };
// What stands at the name: nothing, a regular file that the copy may replace, or something it
// must not (a link, anything but a regular file, the source itself however reached).
Destination destination_at(const Directory& dir, const std::string& name,
                           const FileIdentity& source);

struct NewFile {
  Handle handle;
  bool name_taken = false;  // the creation failed because something had that name
};
// A new file in the directory, never one already there nor a link's target; `permissions` less
// the umask on POSIX.
NewFile create_new(const Directory& dir, const std::string& name, unsigned permissions);

bool copy_bytes(const Handle& in, const Handle& out);
bool sync(const Handle& file);
// Replaces `to` with `from`, both in the directory.
bool rename_within(const Directory& dir, const std::string& from, const std::string& to);
void remove_within(const Directory& dir, const std::string& name);
// Makes the directory's entries durable.
bool sync_directory(const Directory& dir);
// Empties the source in place, never through a link swapped in for it; a source removed
// meanwhile comes back empty.
void empty_source(const std::filesystem::path& source);

}  // namespace live::start::steps
