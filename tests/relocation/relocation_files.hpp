// SPDX-License-Identifier: Apache-2.0
// What the relocation tests share beyond the test toolbox: a snapshot of a tree with what each
// entry holds, and running a piece of a test in a child process of its own.
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace relocation_test {

namespace fs = std::filesystem;

using perch_test::read_file;
using perch_test::tree_of;
using perch_test::write_file;

// A large file whole, read in big blocks (read_file goes byte by byte, slow for hundreds of MiB
// in a debug build); empty when it cannot be read.
inline std::string read_large_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::vector<char> block(std::size_t{1} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

// Every entry under `root` with what it holds: a file's bytes, a link's target, "/" for a
// directory; links not followed. Empty when `root` is missing.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[name] = "/";
    } else {
      entries[name] = read_file(it->path());
    }
  }
  return entries;
}

#if !defined(_WIN32)
// What a child process made of a piece of a test: its report, or why it could not be done there
// (then the test is skipped with that reason).
using ChildReport = std::expected<std::string, std::string>;

// Runs `body` in a forked child, so that what it changes about its process (a resource limit, a
// mount namespace of its own) goes away with it, and hands back what the body returned.
inline ChildReport in_child(const std::function<ChildReport()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string message;
    try {
      const ChildReport report = body();
      message = report ? "report:" + *report : "skip:" + report.error();
    } catch (const std::exception& e) {
      message = std::string("error:") + e.what();
    }
    for (std::size_t done = 0; done < message.size();) {
      const ssize_t n = ::write(pipe_fds[1], message.data() + done, message.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child did not end cleanly (status " << status << "): " << message;
    return "";
  }
  if (message.starts_with("report:")) return message.substr(7);
  if (message.starts_with("skip:")) return std::unexpected(message.substr(5));
  ADD_FAILURE() << "the child failed: " << message;
  return "";
}
#endif  // the tests that need a forked child (resource limits, mounts) are Linux's

}  // namespace relocation_test
