// run_child on POSIX: fork and exec, the outputs read with poll, a pseudo-terminal from
// posix_openpt.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/child.hpp"

namespace perch_test {

inline ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                          const ChildOptions& options = {}) {
  ChildRun run;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int terminal = -1;
  int terminal_slave = -1;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  if (options.out == Stdout::pipe || options.out == Stdout::closed_pipe) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
    // Closed before the child starts, so that its every write meets a pipe without reader.
    if (options.out == Stdout::closed_pipe) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
  } else if (options.out == Stdout::terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return run;
    // Opened here and inherited, so that the terminal has a slave from the start: a master
    // without one reads as hung up.
    terminal_slave = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_slave < 0) return run;
  }
  std::vector<std::string> argv_text = args;
  argv_text.insert(argv_text.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    for (const auto& [name, value] : options.env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (!options.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : options.cpus) CPU_SET(cpu, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    int out_fd = out_pipe[1];
    if (options.out == Stdout::file) {
      out_fd = ::open(options.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    } else if (options.out == Stdout::terminal) {
      ::setsid();
      out_fd = terminal_slave;
    }
    if (out_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_pipe[1], 2) < 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (terminal_slave >= 0) ::close(terminal_slave);

  struct Source {
    int fd;
    std::string* text;
  };
  std::vector<Source> open_sources = {{err_pipe[0], &run.err}};
  if (out_pipe[0] >= 0) open_sources.push_back({out_pipe[0], &run.out});
  if (terminal >= 0) open_sources.push_back({terminal, &run.out});
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (!open_sources.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      run.killed_at_limit = true;
      break;
    }
    std::vector<pollfd> fds;
    for (const Source& s : open_sources) fds.push_back({s.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        open_sources[i].text->append(buffer, static_cast<std::size_t>(n));
      } else {
        // End of file, or EIO once the terminal's last writer has gone.
        ::close(fds[i].fd);
        open_sources.erase(open_sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Source& s : open_sources) ::close(s.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// The number of CPUs this process may run on (at least 1).
inline unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// The first `count` CPUs this process may run on.
inline std::vector<int> first_usable_cpus(std::size_t count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace perch_test
