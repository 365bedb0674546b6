// SPDX-License-Identifier: Apache-2.0
// What ends a follow on Windows: the console's Ctrl+C and Ctrl+Break, and its closing, a logoff
// or a shutdown, taken by a control handler that only sets an event; and standard output whose
// reader is gone. The event is what the spool's wait also wakes on. A pipe cannot be waited on
// for its reader going away, so the wait is cut into steps and the pipe is asked between them.
#include "tools/follow_stop.hpp"

// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <io.h>
#include <winternl.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tools {

namespace {

// How long one step of the wait lasts: a reader that went away is noticed within about this.
constexpr std::chrono::seconds kProbeStep{1};

// How long the handler holds back the end of the process after the console closed, a logoff or
// a shutdown: the system ends the process as soon as the handler returns, so it waits for the
// follow to finish its take and return, which ends the process and this wait with it. A take
// that meets a locked spool gives up after the busy timeout (5 s); the system itself waits 5 s
// for a closed console before it ends the process anyway.
constexpr DWORD kCloseGraceMs = 10'000;

// The console calls its control handler on a thread of its own and hands it nothing of ours, so
// the event it sets can only be reached through something process-wide: this, the one such
// thing in perch-spool. The mutex lets the handler set the event while the FollowStop that owns
// it is being destroyed. The handler stays added once added: removing it would wait for a
// handler that is holding back a closing console.
struct ConsoleStop {
  std::mutex mutex;
  HANDLE event = nullptr;  // the living FollowStop's; none: the console's default ending
  bool handler_added = false;
};

ConsoleStop& console_stop() {
  static ConsoleStop stop;
  return stop;
}

BOOL WINAPI on_console_event(DWORD event) {
  {
    ConsoleStop& stop = console_stop();
    const std::lock_guard lock(stop.mutex);
    if (stop.event == nullptr) return FALSE;
    ::SetEvent(stop.event);
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT.
  ::WaitForSingleObject(::GetCurrentProcess(), kCloseGraceMs);
  return TRUE;
}

std::unexpected<std::string> failure(std::string_view call) {
  return std::unexpected(
      fmt::format("cannot wait for Ctrl+C: {}: system error {}", call, ::GetLastError()));
}

// The state the NT pipe driver gives an end whose other end has closed (FILE_PIPE_CLOSING_STATE
// in the driver kit's headers).
constexpr ULONG kPipeClosing = 4;

// Whether the reader of this pipe is gone. Asked of the pipe rather than found by writing: a
// write of nothing can reach the reader as a read of nothing, which reads as the end of the
// output. Anything that cannot be asked counts as not gone; its write errors end the follow.
bool reader_gone(HANDLE pipe) {
  IO_STATUS_BLOCK status{};
  FILE_PIPE_LOCAL_INFORMATION info{};
  return ::NtQueryInformationFile(pipe, &status, &info, sizeof info, FilePipeLocalInformation) ==
             0 &&
         info.NamedPipeState == kPipeClosing;
}

}  // namespace

struct FollowStop::State {
  HANDLE event = nullptr;   // set by the handler: manual reset, so it stays set
  HANDLE output = nullptr;  // standard output's handle, when it is a pipe
  bool registered = false;  // console_stop() holds `event`

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (registered) {
      ConsoleStop& stop = console_stop();
      const std::lock_guard lock(stop.mutex);
      stop.event = nullptr;
    }
    if (event != nullptr) ::CloseHandle(event);
  }
};

FollowStop::FollowStop(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FollowStop::FollowStop(FollowStop&& other) noexcept = default;
FollowStop::~FollowStop() = default;

std::expected<FollowStop, std::string> FollowStop::open() {
  auto stop = std::make_unique<State>();
  stop->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop->event == nullptr) return failure("CreateEventW");
  {
    ConsoleStop& console = console_stop();
    const std::lock_guard lock(console.mutex);
    if (!console.handler_added) {
      if (::SetConsoleCtrlHandler(on_console_event, TRUE) == 0) {
        return failure("SetConsoleCtrlHandler");
      }
      console.handler_added = true;
    }
    console.event = stop->event;
    stop->registered = true;
  }
  const auto output = reinterpret_cast<HANDLE>(::_get_osfhandle(1));
  if (output != INVALID_HANDLE_VALUE && ::GetFileType(output) == FILE_TYPE_PIPE) {
    stop->output = output;
  }
  return FollowStop(std::move(stop));
}

FollowStop::Reason FollowStop::reason() const {
  if (::WaitForSingleObject(state_->event, 0) == WAIT_OBJECT_0) return Reason::signal;
  if (state_->output != nullptr && reader_gone(state_->output)) return Reason::output_closed;
  return Reason::none;
}

std::expected<bool, common::spool::SpoolError> FollowStop::wait(common::spool::Spool& spool) const {
  return spool.wait_pending(kProbeStep, static_cast<void*>(state_->event));
}

std::expected<std::vector<common::spool::ReadyPerch>, common::spool::SpoolError> FollowStop::wait(
    common::spool::Watcher& watcher) const {
  return watcher.wait(kProbeStep, static_cast<void*>(state_->event));
}

}  // namespace tools
