#include "harness/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace harness {
namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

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

// A signal handler reaches nothing but globals: these are set only while a FatalSignalGuard
// lives, and read only by the handler.
std::atomic<const CrashPlan*> g_plan{nullptr};
std::atomic<bool> g_crashing{false};
std::atomic<int> g_crash_status{1};

extern "C" void on_fatal_signal(int signal) {
  // A second thread that faults while the first writes the ending waits for its _exit.
  if (g_crashing.exchange(true)) {
    for (;;) ::pause();
  }
  if (const CrashPlan* plan = g_plan.load()) {
    for (const CrashPlan::Ending& ending : plan->endings) {
      write_all(ending.fd, ending.head);
      for (const std::string* piece : ending.pieces) write_all(ending.fd, *piece);
      write_all(ending.fd, ending.tail);
    }
    write_all(plan->error_fd, plan->error_head);
    write_all(plan->error_fd, signal_name(signal));
    write_all(plan->error_fd, plan->error_tail);
  }
  ::_exit(g_crash_status.load());
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

bool write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool FdBuf::drain() noexcept {
  const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (!failed_ && !write_all(fd_, pending)) failed_ = true;
  return !failed_;
}

FdBuf::int_type FdBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

int FdBuf::sync() { return drain() ? 0 : -1; }

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd duplicate(int fd) {
  OwnedFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (copy.get() < 0) throw_errno("cannot duplicate a standard descriptor");
  return copy;
}

DescriptorCapture::DescriptorCapture()
    : file_(::memfd_create("perch-selfcheck-output", MFD_CLOEXEC)),
      out_(duplicate(STDOUT_FILENO)),
      err_(duplicate(STDERR_FILENO)) {
  if (file_.get() < 0) throw_errno("cannot create the file that captures output");
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(file_.get(), STDOUT_FILENO) < 0 || ::dup2(file_.get(), STDERR_FILENO) < 0) {
    const int error = errno;
    ::dup2(out_.get(), STDOUT_FILENO);
    ::dup2(err_.get(), STDERR_FILENO);
    errno = error;
    throw_errno("cannot capture the standard descriptors");
  }
}

DescriptorCapture::~DescriptorCapture() {
  const std::string rest = take();
  ::dup2(out_.get(), STDOUT_FILENO);
  ::dup2(err_.get(), STDERR_FILENO);
  write_all(STDOUT_FILENO, rest);
}

std::string DescriptorCapture::take() {
  std::fflush(stdout);
  std::fflush(stderr);
  struct stat status {};
  if (::fstat(file_.get(), &status) != 0 || status.st_size <= taken_) return {};
  std::string text(static_cast<std::size_t>(status.st_size - taken_), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(file_.get(), text.data() + got, text.size() - got,
                              taken_ + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  taken_ += static_cast<off_t>(got);
  return text;
}

FatalSignalGuard::FatalSignalGuard(int status) {
  g_crash_status.store(status);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &action, &previous_[i]);
  }
}

FatalSignalGuard::~FatalSignalGuard() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    ::sigaction(kFatalSignals[i], &previous_[i], nullptr);
  }
  g_plan.store(nullptr);
}

void FatalSignalGuard::prepare(std::unique_ptr<CrashPlan> plan) {
  g_plan.store(plan.get());
  // Once a handler has started it may be reading either plan: both stay, the process is ending.
  if (g_crashing.load()) {
    static_cast<void>(plan.release());
    static_cast<void>(current_.release());
    return;
  }
  current_ = std::move(plan);
}

constexpr std::size_t kAltStackSize = 256 * 1024;

AltSignalStack::AltSignalStack() : memory_(std::make_unique<char[]>(kAltStackSize)) {
  stack_t stack{};
  stack.ss_sp = memory_.get();
  stack.ss_size = kAltStackSize;
  installed_ = ::sigaltstack(&stack, &previous_) == 0;
}

AltSignalStack::~AltSignalStack() {
  if (installed_) ::sigaltstack(&previous_, nullptr);
}

SigpipeIgnored::SigpipeIgnored() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous_);
}

SigpipeIgnored::~SigpipeIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace harness
