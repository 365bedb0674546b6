// SPDX-License-Identifier: Apache-2.0
// The harness's process on Windows: the CRT's descriptors 1 and 2 (_dup2, which also moves the
// standard handles), a deleted-on-close temporary file for the capture, and structured exceptions
// in place of fatal signals.
#include "harness/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <random>
#include <system_error>

#include "text/output.hpp"
#include "text/path_text.hpp"

namespace harness {
namespace {

using text::write_all;

[[noreturn]] void end_with(std::string_view cause) noexcept {
  // A second thread that faults while the first writes the ending waits for its exit.
  const std::optional<int> status = write_crash_ending(cause);
  if (!status) {
    for (;;) ::Sleep(INFINITE);
  }
  ::_exit(*status);
}

std::string_view exception_name(DWORD code) noexcept {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "SIGSEGV";
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "SIGBUS";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
      return "SIGFPE";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      return "SIGILL";
    default:
      return "an unhandled exception";
  }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  end_with(exception_name(info->ExceptionRecord->ExceptionCode));
}

DWORD WINAPI end_after_overflow(void*) { end_with("SIGSEGV"); }

// A stack overflow leaves too little stack for the unhandled-exception filter (under Wine it
// never returns), so it is caught first and the ending written from a thread of its own.
LONG WINAPI on_first_chance(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  if (const HANDLE writer =
          ::CreateThread(nullptr, 256 * 1024, end_after_overflow, nullptr, 0, nullptr)) {
    ::WaitForSingleObject(writer, INFINITE);
  }
  ::_exit(1);  // no thread could be made to write the ending
}

extern "C" void on_abort(int) { end_with("SIGABRT"); }

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

HANDLE os_handle(int fd) noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A new file in the temporary directory, removed by the system when its last handle closes.
HANDLE create_capture_file() {
  wchar_t dir[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) return INVALID_HANDLE_VALUE;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = std::wstring(dir, length) + L"perch-selfcheck-output-" +
                              std::to_wstring(random()) + L".tmp";
    const HANDLE file =
        ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

int descriptor_of(HANDLE handle, int flags) noexcept {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return -1;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) ::CloseHandle(handle);
  return fd;
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::_close(fd_);
}

OwnedFd create_report_file(const std::string& path) {
  try {
    return OwnedFd(::_wopen(text::utf8_path(path).c_str(),
                            _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                            _S_IREAD | _S_IWRITE));
  } catch (const std::exception&) {
    errno = EINVAL;  // not UTF-8, so no Windows name
    return OwnedFd(-1);
  }
}

OwnedFd duplicate(int fd) {
  OwnedFd copy(::_dup(fd));
  if (copy.get() < 0) throw_errno("cannot duplicate a standard descriptor");
  ::SetHandleInformation(os_handle(copy.get()), HANDLE_FLAG_INHERIT, 0);
  return copy;
}

// The capture's writes share one file position (as dup'ed descriptors do), so what was written is
// read through a handle of its own, opened anew on the same file, whose position they never move.
DescriptorCapture::DescriptorCapture()
    : file_(descriptor_of(create_capture_file(), 0)),
      out_(duplicate(1)),
      err_(duplicate(2)),
      reader_(file_.get() < 0
                  ? -1
                  : descriptor_of(
                        ::ReOpenFile(os_handle(file_.get()), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0),
                        _O_RDONLY)) {
  if (file_.get() < 0 || reader_.get() < 0) {
    errno = EIO;
    throw_errno("cannot create the file that captures output");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (::_dup2(file_.get(), 1) < 0 || ::_dup2(file_.get(), 2) < 0) {
    const int error = errno;
    ::_dup2(out_.get(), 1);
    ::_dup2(err_.get(), 2);
    errno = error;
    throw_errno("cannot capture the standard descriptors");
  }
}

DescriptorCapture::~DescriptorCapture() {
  const std::string rest = take();
  ::_dup2(out_.get(), 1);
  ::_dup2(err_.get(), 2);
  write_all(1, rest);
}

std::string DescriptorCapture::take() {
  std::fflush(stdout);
  std::fflush(stderr);
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(os_handle(reader_.get()), &size) == 0 ||
      static_cast<std::uint64_t>(size.QuadPart) <= taken_) {
    return {};
  }
  std::string text(static_cast<std::size_t>(static_cast<std::uint64_t>(size.QuadPart) - taken_),
                   '\0');
  std::size_t got = 0;
  if (::_lseeki64(reader_.get(), static_cast<__int64>(taken_), SEEK_SET) >= 0) {
    while (got < text.size()) {
      const auto chunk = static_cast<unsigned>(std::min<std::size_t>(text.size() - got, INT_MAX));
      const int n = ::_read(reader_.get(), text.data() + got, chunk);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  text.resize(got);
  taken_ += got;
  return text;
}

struct FatalSignalGuard::Previous {
  void* first_chance = nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
  void (*abort_handler)(int) = nullptr;
  UINT error_mode = 0;
};

FatalSignalGuard::FatalSignalGuard(int status) : previous_(std::make_unique<Previous>()) {
  arm(status);
  // No dialog box: the process ends with the plan written, as it does on POSIX.
  previous_->error_mode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  previous_->first_chance = ::AddVectoredExceptionHandler(1, on_first_chance);
  previous_->filter = ::SetUnhandledExceptionFilter(on_exception);
  previous_->abort_handler = std::signal(SIGABRT, on_abort);
}

FatalSignalGuard::~FatalSignalGuard() {
  std::signal(SIGABRT, previous_->abort_handler);
  ::SetUnhandledExceptionFilter(previous_->filter);
  if (previous_->first_chance != nullptr) ::RemoveVectoredExceptionHandler(previous_->first_chance);
  ::SetErrorMode(previous_->error_mode);
  disarm();
}

// The stack a thread keeps for handling its own stack overflow, so that the handler can still
// write the plan.
struct AltSignalStack::Previous {
  ULONG guarantee = 0;
};

AltSignalStack::AltSignalStack() : previous_(std::make_unique<Previous>()) {
  ULONG size = 64 * 1024;
  installed_ = ::SetThreadStackGuarantee(&size) != 0;
  previous_->guarantee = size;
}

AltSignalStack::~AltSignalStack() = default;

struct SigpipeIgnored::Previous {};

SigpipeIgnored::SigpipeIgnored() = default;

SigpipeIgnored::~SigpipeIgnored() = default;

unsigned usable_cpus() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return 0;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

}  // namespace harness
