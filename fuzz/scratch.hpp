// A scratch spool root for the life of one fuzzing process, in memory where /dev/shm exists,
// removed when the process exits.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace perch_fuzz {

class ScratchRoot {
 public:
  explicit ScratchRoot(const char* name) {
    namespace fs = std::filesystem;
    std::string pattern =
        (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path())
            .append(std::string(name) + "-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    path_ = pattern;
  }
  ~ScratchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace perch_fuzz
