// SPDX-License-Identifier: Apache-2.0
// The POSIX Child of support/process.hpp: posix_spawn (fork where a user, a file-size limit,
// chosen CPUs or a terminal is asked for), pipes and the terminal read with poll.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "support/process.hpp"

extern char** environ;

namespace perch_test {

// The user to run a program as where permission bits must hold: ourselves when we are not root,
// for whom they do not, else "nobody" (65534 where the system has no such entry).
inline User unprivileged_user() {
  if (::geteuid() != 0) return User{::getuid(), ::getgid()};
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? User{nobody->pw_uid, nobody->pw_gid} : User{65534, 65534};
}

// A started child: its id and our ends of its pipes (-1 once closed).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(in_, other.in_);
    std::swap(out_, other.out_);
    std::swap(err_, other.err_);
    std::swap(input_, other.input_);
    std::swap(written_, other.written_);
    std::swap(result_, other.result_);
    std::swap(start_, other.start_);
    std::swap(limit_, other.limit_);
    std::swap(stdout_bytes_, other.stdout_bytes_);
    return *this;
  }
  ~Child() {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  static Child start(const ProcessRun& run) {
    if (run.program.empty()) throw std::invalid_argument("no program to run");
    // A child that stops reading its input must not take the test down with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args{run.program};
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& extra : run.env) {
        if (name == std::string_view(extra).substr(0, extra.find('='))) replaced = true;
      }
      for (const auto& unset : run.unset_env) {
        if (name == unset) replaced = true;
      }
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), run.env.begin(), run.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Every descriptor made here is close-on-exec, so no other child started meanwhile holds
    // one open: the ones a child needs are duplicated onto 0, 1 and 2.
    int in[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(err, O_CLOEXEC) != 0 || (run.input && ::pipe2(in, O_CLOEXEC) != 0)) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // The child's end of its standard output, closed here once it has started, and ours.
    int child_out = -1;
    int our_out = -1;
    const bool terminal = run.stdout_file.empty() && run.stdout_to == Stdout::terminal;
    if (!run.stdout_file.empty()) {
      const int mode = run.append_stdout ? O_APPEND : O_TRUNC;
      child_out = ::open(run.stdout_file.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
      if (child_out < 0) throw std::runtime_error("cannot open " + run.stdout_file.string());
    } else if (terminal) {
      our_out = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128];
      if (our_out < 0 || ::grantpt(our_out) != 0 || ::unlockpt(our_out) != 0 ||
          ::ptsname_r(our_out, name, sizeof name) != 0) {
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
      }
      // Opened before the child starts: a terminal without an open slave reads as hung up.
      child_out = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (child_out < 0) throw std::runtime_error(std::string(name) + ": " + std::strerror(errno));
    } else {
      int out[2] = {-1, -1};
      if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
      }
      child_out = out[1];
      our_out = out[0];
      // Closed before the child starts, so that its every write meets a pipe without a reader.
      if (run.stdout_to == Stdout::closed_pipe) close_fd(our_out);
    }
    const std::string cwd = run.cwd.string();

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int child_in = run.input ? in[0] : null_fd;

    Child child;
    child.start_ = SteadyClock::now();
    child.limit_ = run.limit;
    child.stdout_bytes_ = run.stdout_bytes;
    pid_t pid = -1;
    if (!run.user && !run.file_size_limit && run.cpus.empty() && !terminal) {
      // posix_spawn does not copy our address space, which for a sanitizer build is large:
      // thousands of children stay cheap.
      posix_spawn_file_actions_t actions;
      posix_spawnattr_t attributes;
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attributes);
      posix_spawn_file_actions_adddup2(&actions, child_in, STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, child_out, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
      if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGPIPE);
      sigaddset(&defaults, SIGXFSZ);
      posix_spawnattr_setsigdefault(&attributes, &defaults);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
      const int rc = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    } else {
      pid = ::fork();
      if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
      if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::dup2(child_in, STDIN_FILENO);
        ::dup2(child_out, STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (terminal) ::setsid();
        if (!run.cpus.empty()) {
          cpu_set_t set;
          CPU_ZERO(&set);
          for (const int cpu : run.cpus) CPU_SET(cpu, &set);
          if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(123);
        }
        if (run.file_size_limit) {
          const rlimit limit{static_cast<rlim_t>(*run.file_size_limit),
                             static_cast<rlim_t>(*run.file_size_limit)};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(124);
        }
        if (run.user && (::setgroups(0, nullptr) != 0 || ::setgid(run.user->gid) != 0 ||
                         ::setuid(run.user->uid) != 0)) {
          ::_exit(125);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
    }
    ::close(null_fd);
    child.pid_ = pid;
    ::close(child_out);
    ::close(err[1]);
    child.out_ = our_out;
    child.err_ = err[0];
    if (run.input) {
      ::close(in[0]);
      child.in_ = in[1];
      child.input_ = *run.input;
      ::fcntl(child.in_, F_SETFL, O_NONBLOCK);
      if (child.input_.empty()) close_fd(child.in_);
    }
    return child;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The standard output captured so far (pump() adds to it).
  const std::string& output() const { return result_.out; }

  // Feeds input and collects output until the child closes its outputs (a terminal: until its
  // last writer is gone), or until `deadline`. Returns true when the outputs are closed.
  bool pump(std::optional<SteadyClock::time_point> deadline = std::nullopt) {
    while (out_ >= 0 || err_ >= 0) {
      pollfd fds[3];
      int n = 0;
      int out_at = -1, err_at = -1, in_at = -1;
      if (out_ >= 0) out_at = n, fds[n++] = {out_, POLLIN, 0};
      if (err_ >= 0) err_at = n, fds[n++] = {err_, POLLIN, 0};
      if (in_ >= 0) in_at = n, fds[n++] = {in_, POLLOUT, 0};
      int timeout = -1;
      if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
        if (left <= 0) return false;
        timeout = static_cast<int>(left);
      }
      const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
      if (ready == 0) return false;
      if (in_at >= 0 && fds[in_at].revents != 0) feed();
      if (out_at >= 0 && fds[out_at].revents != 0) {
        drain_fd(out_, result_.out);
        if (stdout_bytes_ && result_.out.size() >= *stdout_bytes_) {
          result_.out.resize(*stdout_bytes_);
          close_fd(out_);
        }
      }
      if (err_at >= 0 && fds[err_at].revents != 0) drain_fd(err_, result_.err);
    }
    return true;
  }

  // Pumps until `seen` holds for the standard output captured so far, the outputs close, or
  // `deadline` passes; whether `seen` held.
  template <typename Seen>
  bool pump_until(const Seen& seen, SteadyClock::time_point deadline) {
    while (!seen(std::string_view(result_.out))) {
      const auto step = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(20));
      if (pump(step)) return seen(std::string_view(result_.out));
      if (SteadyClock::now() >= deadline) return false;
    }
    return true;
  }

  void kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  // As Ctrl+C at a terminal: SIGINT.
  void interrupt() const {
    if (pid_ > 0) ::kill(pid_, SIGINT);
  }

  // Waits for the child to end, or kills it at its time limit, and returns what it did.
  ProcessResult finish() {
    if (!pump(start_ + limit_)) {
      kill();
      result_.killed_at_limit = true;
      close_fd(out_);
      close_fd(err_);
    }
    close_fd(in_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    result_.elapsed = SteadyClock::now() - start_;
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return std::move(result_);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static void drain_fd(int& fd, std::string& into) {
    char buffer[1 << 15];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      close_fd(fd);
    }
  }
  void feed() {
    const ssize_t n = ::write(in_, input_.data() + written_, input_.size() - written_);
    if (n > 0) written_ += static_cast<std::size_t>(n);
    if ((n < 0 && errno != EINTR && errno != EAGAIN) || written_ == input_.size()) close_fd(in_);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string input_;
  std::size_t written_ = 0;
  ProcessResult result_;
  SteadyClock::time_point start_{};
  SteadyClock::duration limit_{};
  std::optional<std::size_t> stdout_bytes_;
};

// How many CPUs this process may run on (its affinity); 1 when that cannot be read.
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
