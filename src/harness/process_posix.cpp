// SPDX-License-Identifier: Apache-2.0
#include "harness/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "text/output.hpp"

namespace harness {
namespace {

using text::write_all;

// Implements the process services with POSIX and Linux calls. Output capture points descriptors 1
// and 2 at an in-memory file and reads it by offset, while the fatal-signal handler hands over to
// write_crash_ending and then ends the process. The guards save the earlier state when built and
// put it back when destroyed, so guards of the same kind must end in the reverse order of their
// creation.
constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Runs inside the signal handler, so it returns literals and allocates nothing.
std::string_view signal_name(int signal) noexcept {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "a fatal signal";
  }
}

// Ends with _exit, which runs no exit handlers or static destructors; those could hang or fault
// again in a broken process.
extern "C" void on_fatal_signal(int signal) {
  // A second thread that faults while the first writes the ending waits for its _exit.
  const std::optional<int> status = write_crash_ending(signal_name(signal));
  if (!status) {
    // pause returns after any handled signal, hence the loop.
    for (;;) ::pause();
  }
  ::_exit(*status);
}

// Reads errno itself, so no call that may change it can stand between the failure and this one.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

// A negative value means nothing is owned, as after a move or a failed open.
OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd create_report_file(const std::string& path) {
  return OwnedFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

OwnedFd duplicate(int fd) {
  // Takes the lowest free descriptor from 3 up, so a copy cannot land on a closed standard
  // descriptor.
  OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (copy.get() < 0) throw_errno("cannot duplicate a standard descriptor");
  return copy;
}

DescriptorCapture::DescriptorCapture()
    : file_(::memfd_create("perch-selfcheck-output", MFD_CLOEXEC)),
      out_(duplicate(STDOUT_FILENO)),
      err_(duplicate(STDERR_FILENO)) {
  if (file_.get() < 0) throw_errno("cannot create the file that captures output");
  // Text buffered before the capture still belongs to the original descriptors.
  std::fflush(stdout);
  std::fflush(stderr);
  // Both descriptors share one file position, so their writes follow each other instead of
  // overwriting. dup2 does not copy the close-on-exec flag, so programs started meanwhile write
  // here too.
  if (::dup2(file_.get(), STDOUT_FILENO) < 0 || ::dup2(file_.get(), STDERR_FILENO) < 0) {
    // The restoring calls may change errno, which the exception has to report.
    const int error = errno;
    ::dup2(out_.get(), STDOUT_FILENO);
    ::dup2(err_.get(), STDERR_FILENO);
    errno = error;
    throw_errno("cannot capture the standard descriptors");
  }
}

DescriptorCapture::~DescriptorCapture() {
  // Taken before the originals return, because take() flushes the C streams into the capture file.
  const std::string rest = take();
  ::dup2(out_.get(), STDOUT_FILENO);
  ::dup2(err_.get(), STDERR_FILENO);
  write_all(STDOUT_FILENO, rest);
}

std::string DescriptorCapture::take() {
  std::fflush(stdout);
  std::fflush(stderr);
  struct stat status {};
  // Also keeps the unsigned subtraction below from wrapping.
  if (::fstat(file_.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) <= taken_) {
    return {};
  }
  std::string text(static_cast<std::size_t>(status.st_size) - taken_, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // pread leaves the shared position alone, so later writes still append. With 10 bytes taken
    // and a size of 25, it reads 15 from offset 10.
    const ssize_t n = ::pread(file_.get(), text.data() + got, text.size() - got,
                              static_cast<off_t>(taken_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // After a short read only the bytes obtained count as taken, so the next call resumes there.
  text.resize(got);
  taken_ += got;
  return text;
}

// Entry i belongs to kFatalSignals[i].
struct FatalSignalGuard::Previous {
  std::array<struct sigaction, kFatalSignals.size()> actions{};
};

FatalSignalGuard::FatalSignalGuard(int status) : previous_(std::make_unique<Previous>()) {
  // The status must be set before the first handler can run.
  arm(status);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  // Uses the thread's alternate stack where AltSignalStack has set one.
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &action, &previous_->actions[i]);
  }
}

FatalSignalGuard::~FatalSignalGuard() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &previous_->actions[i], nullptr);
  }
  // Runs before current_ is destroyed, so g_plan never points to a freed plan.
  disarm();
}

constexpr std::size_t kAltStackSize = std::size_t{256} * 1024;

struct AltSignalStack::Previous {
  stack_t stack{};
};

// The setting belongs to the calling thread, so the object must be built and destroyed on the
// thread it serves.
AltSignalStack::AltSignalStack()
    : memory_(std::make_unique<char[]>(kAltStackSize)), previous_(std::make_unique<Previous>()) {
  stack_t stack{};
  stack.ss_sp = memory_.get();
  stack.ss_size = kAltStackSize;
  installed_ = ::sigaltstack(&stack, &previous_->stack) == 0;
}

AltSignalStack::~AltSignalStack() {
  // The old stack returns before memory_ is freed; after a failed installation there is nothing to
  // undo.
  if (installed_) ::sigaltstack(&previous_->stack, nullptr);
}

struct SigpipeIgnored::Previous {
  struct sigaction action {};
};

SigpipeIgnored::SigpipeIgnored() : previous_(std::make_unique<Previous>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_->action);
}

SigpipeIgnored::~SigpipeIgnored() { ::sigaction(SIGPIPE, &previous_->action, nullptr); }

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, giving 0, when the kernel's mask is larger than cpu_set_t.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace harness
