// SPDX-License-Identifier: Apache-2.0
// The Windows Child of support/process.hpp: CreateProcessW with the arguments quoted as
// CommandLineToArgvW reads them, UTF-16 arguments and environment, pipes read by a thread each
// (anonymous pipes cannot be polled). Children are started with DETACHED_PROCESS: under Wine a
// console child can leave conhost.exe holding its pipes after it was killed. One that is to be
// interrupted gets a console of its own without a window instead (CREATE_NO_WINDOW), where the
// test executable, in a role, raises Ctrl+C. There is no pseudo-terminal to hand a child.
#pragma once

// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/self_child.hpp"

// What a kill -9 reports on POSIX; a child this runner killed reports it too, so that the tests
// tell a kill from an exit alike on both systems.
#ifndef SIGKILL
#define SIGKILL 9
#endif

namespace perch_test {

namespace windows {

inline std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), size);
  return text;
}

// One argument as CommandLineToArgvW reads it back: quoted, with the backslashes before a quote
// (or before the closing quote) doubled.
inline void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

inline bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// Our environment with the run's NAME=VALUE entries added or replacing ours and the names in
// `unset` taken out (names compared without case, as Windows does), as the block CreateProcessW
// takes.
inline std::wstring environment_block(const std::vector<std::string>& extra,
                                      const std::vector<std::string>& unset) {
  std::vector<std::wstring> entries;
  for (const auto& e : extra) entries.push_back(wide(e));
  std::vector<std::wstring> removed;
  for (const auto& name : unset) removed.push_back(wide(name));
  const auto name_of = [](std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); };
  std::wstring block;
  if (wchar_t* ours = ::GetEnvironmentStringsW(); ours != nullptr) {
    for (const wchar_t* at = ours; *at != L'\0'; at += std::wcslen(at) + 1) {
      const std::wstring_view entry(at);
      const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
        return same_name(name_of(e), name_of(entry));
      });
      const bool gone = std::any_of(removed.begin(), removed.end(), [&](const auto& name) {
        return same_name(name, name_of(entry));
      });
      if (!replaced && !gone) block.append(entry).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(ours);
  }
  for (const auto& e : entries) block.append(e).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The other side of Child::interrupt(), run by the test executable started again: a process can
// raise a console event only in the console it is attached to, so this one leaves its own,
// attaches to the child's, and raises Ctrl+C there, ignoring it itself. Wine delivers no
// Ctrl+Break (GenerateConsoleCtrlEvent refuses CTRL_BREAK_EVENT), so Ctrl+C it is.
inline int raise_console_interrupt(const std::string& pid) {
  const auto fail = [](const char* call) {
    const std::string line =
        std::string(call) + " failed: error " + std::to_string(::GetLastError()) + "\n";
    write_raw(2, line);
    return 1;
  };
  ::FreeConsole();
  if (::AttachConsole(static_cast<DWORD>(std::stoul(pid))) == 0) return fail("AttachConsole");
  if (::SetConsoleCtrlHandler(nullptr, TRUE) == 0) return fail("SetConsoleCtrlHandler");
  if (::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) return fail("GenerateConsoleCtrlEvent");
  return 0;
}
inline constexpr const char* kInterruptRole = "console-interrupt";
inline const Role interrupt_role(kInterruptRole, raise_console_interrupt);

struct HandleCloser {
  void operator()(void* h) const noexcept {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

inline OwnedHandle inheritable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open a handle");
  ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return OwnedHandle(h);
}

// What the reading and writing threads share with the test's thread.
struct Streams {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool out_open = true;
  bool err_open = true;
};

}  // namespace windows

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept = default;
  Child& operator=(Child&& other) noexcept = default;
  ~Child() {
    if (process_) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
    join();
  }

  static Child start(const ProcessRun& run) {
    using namespace windows;
    if (run.program.empty()) throw std::invalid_argument("no program to run");
    if (run.user || run.file_size_limit) {
      throw std::invalid_argument("another user and a file-size limit are POSIX only");
    }
    if (run.stdout_file.empty() && run.stdout_to == Stdout::terminal) {
      throw std::invalid_argument("Windows has no pseudo-terminal to give a child");
    }
    std::wstring line;
    append_argument(line, wide(run.program));  // UTF-8, as every path the tests pass
    for (const auto& a : run.args) append_argument(line, wide(a));
    std::wstring environment = environment_block(run.env, run.unset_env);

    Child child;
    child.start_ = SteadyClock::now();
    child.limit_ = run.limit;
    child.interruptible_ = run.interruptible;
    child.streams_ = std::make_unique<Streams>();
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE in_read = nullptr, in_write = nullptr;
    // Only the child's ends may be inherited, and only by this child: starts are one at a time,
    // so no child started meanwhile on another thread inherits these pipes and holds them open.
    static std::mutex starting;
    const std::lock_guard lock(starting);
    if (::CreatePipe(&out_read, &out_write, nullptr, 0) == 0 ||
        ::CreatePipe(&err_read, &err_write, nullptr, 0) == 0 ||
        (run.input && ::CreatePipe(&in_read, &in_write, nullptr, 0) == 0)) {
      throw std::runtime_error("CreatePipe failed");
    }
    OwnedHandle ours_out(out_read), ours_err(err_read), ours_in(in_write);
    OwnedHandle child_err = inheritable(err_write);
    OwnedHandle child_out =
        run.stdout_file.empty()
            ? inheritable(out_write)
            : inheritable(::CreateFileW(
                  run.stdout_file.c_str(), run.append_stdout ? FILE_APPEND_DATA : GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  run.append_stdout ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // A file, or a pipe whose reader is gone before the child starts: every write fails.
    if (!run.stdout_file.empty() || run.stdout_to == Stdout::closed_pipe) ours_out.reset();
    if (!run.stdout_file.empty()) ::CloseHandle(out_write);
    OwnedHandle child_in = run.input ? inheritable(in_read)
                                     : inheritable(::CreateFileW(L"NUL", GENERIC_READ, 0, nullptr,
                                                                 OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_err.get();
    PROCESS_INFORMATION info{};
    const std::wstring cwd = run.cwd.wstring();
    // Suspended until its CPUs are set, so that it never sees the others.
    const DWORD flags = (run.interruptible ? CREATE_NO_WINDOW : DETACHED_PROCESS) |
                        CREATE_UNICODE_ENVIRONMENT | (run.cpus.empty() ? 0 : CREATE_SUSPENDED);
    // Under load, Wine's process creation now and then fails with ERROR_INTERNAL_ERROR and
    // succeeds when asked again: that one is asked again, a bounded number of times; any other
    // failure is the run's at once.
    constexpr int kStartAttempts = 10;
    DWORD start_error = ERROR_INTERNAL_ERROR;
    for (int attempt = 0; attempt < kStartAttempts && start_error == ERROR_INTERNAL_ERROR;
         ++attempt) {
      start_error =
          ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                           cwd.empty() ? nullptr : cwd.c_str(), &startup, &info) != 0
              ? ERROR_SUCCESS
              : ::GetLastError();
    }
    if (start_error != ERROR_SUCCESS) {
      throw std::runtime_error("CreateProcessW failed for " + run.program + ": error " +
                               std::to_string(start_error));
    }
    if (!run.cpus.empty()) {
      DWORD_PTR mask = 0;
      for (const int cpu : run.cpus) mask |= DWORD_PTR{1} << cpu;
      ::SetProcessAffinityMask(info.hProcess, mask);
      ::ResumeThread(info.hThread);
    }
    ::CloseHandle(info.hThread);
    child.process_.reset(info.hProcess);
    child.pid_ = info.dwProcessId;

    Streams& streams = *child.streams_;
    const auto stdout_bytes = run.stdout_bytes;
    if (ours_out) {
      child.readers_.emplace_back([&streams, pipe = std::move(ours_out), stdout_bytes]() mutable {
        read_until_closed(std::move(pipe), streams, streams.out, streams.out_open, stdout_bytes);
      });
    } else {
      streams.out_open = false;
    }
    child.readers_.emplace_back([&streams, pipe = std::move(ours_err)]() mutable {
      read_until_closed(std::move(pipe), streams, streams.err, streams.err_open, std::nullopt);
    });
    if (run.input) {
      // Written all at once and closed; a child that stops reading fails the write, which ends it.
      child.readers_.emplace_back([pipe = std::move(ours_in), input = *run.input]() mutable {
        for (std::size_t done = 0; done < input.size();) {
          DWORD wrote = 0;
          const auto chunk =
              static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 16));
          if (::WriteFile(pipe.get(), input.data() + done, chunk, &wrote, nullptr) == 0) break;
          done += wrote;
        }
      });
    }
    return child;
  }

  unsigned long pid() const { return pid_; }
  bool running() const { return static_cast<bool>(process_); }
  // The standard output captured so far (pump() adds to it).
  const std::string& output() const { return result_.out; }

  // Collects output until the child closes its outputs, or until `deadline`. Returns true when
  // the outputs are closed.
  bool pump(std::optional<SteadyClock::time_point> deadline = std::nullopt) {
    if (!streams_) return true;
    std::unique_lock lock(streams_->mutex);
    const auto closed = [&] { return !streams_->out_open && !streams_->err_open; };
    if (!deadline) {
      streams_->changed.wait(lock, closed);
      return true;
    }
    return streams_->changed.wait_until(lock, *deadline, closed);
  }

  // Collects output until `seen` holds for the standard output captured so far, the outputs
  // close, or `deadline` passes; whether `seen` held.
  template <typename Seen>
  bool pump_until(const Seen& seen, SteadyClock::time_point deadline) {
    if (!streams_) return false;
    std::unique_lock lock(streams_->mutex);
    const auto out = [&] { return std::string_view(streams_->out); };
    streams_->changed.wait_until(lock, deadline, [&] {
      return seen(out()) || (!streams_->out_open && !streams_->err_open);
    });
    return seen(out());
  }

  // As Ctrl+C in the child's console (SIGINT on POSIX): the test executable again, in the
  // interrupt role, for a child started `interruptible`. Returns once the event is raised; the
  // child takes it on a thread of its own.
  void interrupt() const {
    if (!process_ || !interruptible_) {
      throw std::logic_error("interrupt() needs a running child started interruptible");
    }
    const ProcessResult raised =
        Child::start(ProcessRun{.env = {role_entry(windows::kInterruptRole, std::to_string(pid_))},
                                .program = utf8(self_executable())})
            .finish();
    if (raised.exit_code != 0) {
      throw std::runtime_error("cannot raise Ctrl+C in the child's console: " + raised.summary());
    }
  }

  // As kill -9 does: the child ends at once; finish() then reports SIGKILL, as on POSIX.
  void kill() {
    if (process_ && ::TerminateProcess(process_.get(), kKilledExitCode) != 0) killed_ = true;
  }

  // Waits for the child to end, or kills it at its time limit, and returns what it did.
  ProcessResult finish() {
    if (!pump(start_ + limit_)) {
      kill();
      result_.killed_at_limit = true;
    }
    ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    process_.reset();
    join();
    result_.elapsed = SteadyClock::now() - start_;
    result_.exit_code = static_cast<int>(code);
    // A child that ended on its own before the kill keeps its exit code.
    if (killed_ && code == kKilledExitCode) {
      result_.exit_code = -1;
      result_.signal = SIGKILL;
    }
    {
      const std::lock_guard lock(streams_->mutex);
      result_.out = std::move(streams_->out);
      result_.err = std::move(streams_->err);
    }
    return std::move(result_);
  }

 private:
  static void read_until_closed(windows::OwnedHandle pipe, windows::Streams& streams,
                                std::string& into, bool& open, std::optional<std::size_t> limit) {
    char buffer[1 << 15];
    while (!limit || into.size() < *limit) {  // a limit of 0 is a pipe closed from the start
      DWORD got = 0;
      if (::ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) == 0 || got == 0) break;
      const std::lock_guard lock(streams.mutex);
      into.append(buffer, got);
      streams.changed.notify_all();
      if (limit && into.size() >= *limit) {
        into.resize(*limit);
        break;  // closing our end, as head -c does
      }
    }
    pipe.reset();
    const std::lock_guard lock(streams.mutex);
    open = false;
    streams.changed.notify_all();
  }

  void join() {
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    readers_.clear();
  }

  static constexpr UINT kKilledExitCode = 128 + SIGKILL;
  windows::OwnedHandle process_;
  bool killed_ = false;
  bool interruptible_ = false;
  unsigned long pid_ = 0;
  std::unique_ptr<windows::Streams> streams_;
  std::vector<std::thread> readers_;
  ProcessResult result_;
  SteadyClock::time_point start_{};
  SteadyClock::duration limit_{};
};

// How many CPUs this process may run on (its affinity); 1 when that cannot be read.
inline unsigned usable_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

// The first `count` CPUs this process may run on.
inline std::vector<int> first_usable_cpus(std::size_t count) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  std::vector<int> cpus;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return cpus;
  for (int cpu = 0; cpu < 64 && cpus.size() < count; ++cpu) {
    if ((static_cast<std::uint64_t>(process) >> cpu) & 1) cpus.push_back(cpu);
  }
  return cpus;
}

}  // namespace perch_test
