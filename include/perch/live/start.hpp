// SPDX-License-Identifier: Apache-2.0
// Log relocation: copy an agent's log into a destination directory, then empty it in place.
//
// Keeps no state and takes no lock. Not atomic: bytes appended to the source while a relocation
// runs may end up in neither file, so callers must not let anyone write to it meanwhile.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <filesystem>
#include <string_view>

namespace live::start {

// Copies `source` to `dest_dir` / `file_name` (creating `dest_dir` with its parents, replacing a
// regular file already there), then truncates `source` to 0 bytes. The copy gets the source's
// permissions (less the umask) and is on disk, synced with its directory, before the source is
// touched; a failure at any step leaves the source as it was. A missing or empty source, a
// `file_name` that is not one plain path component, a symbolic link at the source, the
// destination directory's last component or the destination file, and a destination that is the
// source itself by any route end it before anything is written. Every failure ends it quietly.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name) noexcept;

}  // namespace live::start
