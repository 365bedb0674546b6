// Log relocation: copy an agent's log into a destination directory, then empty it in place.
//
// Keeps no state and takes no lock. Not atomic: bytes appended to the source while a relocation
// runs may end up in neither file, so callers must not let anyone write to it meanwhile.
#pragma once

#include <filesystem>
#include <string_view>

namespace live::start {

// Copies `source` to `dest_dir` / `file_name` (creating `dest_dir` with its parents, replacing a
// file already there), then truncates `source` to 0 bytes. A missing or empty source, a
// `file_name` that is not one plain path component, and a symbolic link at the source or the
// destination file end it before anything is written. Every failure ends it quietly.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       std::string_view file_name) noexcept;

}  // namespace live::start
