#include "harness/process.hpp"

namespace harness {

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

void write_crash_plan(const CrashPlan& plan, std::string_view cause) noexcept {
  for (const CrashPlan::Ending& ending : plan.endings) {
    write_all(ending.fd, ending.head);
    for (const std::string* piece : ending.pieces) write_all(ending.fd, *piece);
    write_all(ending.fd, ending.tail);
  }
  write_all(plan.error_fd, plan.error_head);
  write_all(plan.error_fd, cause);
  write_all(plan.error_fd, plan.error_tail);
}

}  // namespace harness
