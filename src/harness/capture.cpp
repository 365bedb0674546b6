// SPDX-License-Identifier: Apache-2.0
#include "harness/capture.hpp"

#include <iostream>
#include <streambuf>

namespace harness {
namespace {

// The capture target of the calling thread; null outside a check.
thread_local std::string* current_sink = nullptr;

// Keeps no put area of its own, so it holds no state that threads could share; every write
// is forwarded as it comes.
class DispatchBuf final : public std::streambuf {
 public:
  explicit DispatchBuf(std::streambuf* original) : original_(original) {}
  std::streambuf* original() const { return original_; }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    if (current_sink != nullptr) {
      current_sink->push_back(c);
      return ch;
    }
    return original_ != nullptr ? original_->sputc(c) : traits_type::eof();
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    if (current_sink != nullptr) {
      current_sink->append(text, static_cast<std::size_t>(count));
      return count;
    }
    return original_ != nullptr ? original_->sputn(text, count) : 0;
  }

  int sync() override {
    if (current_sink != nullptr || original_ == nullptr) return 0;
    return original_->pubsync();
  }

 private:
  std::streambuf* original_;
};

struct Redirected {
  std::ostream& stream;
  DispatchBuf buffer;
  std::ios_base::iostate state;

  explicit Redirected(std::ostream& s) : stream(s), buffer(s.rdbuf()), state(s.rdstate()) {
    stream.rdbuf(&buffer);
    stream.clear(state);
  }
  ~Redirected() {
    stream.rdbuf(buffer.original());
    stream.clear(state);
  }
};

}  // namespace

struct StdStreamRedirect::Buffers {
  Redirected out{std::cout};
  Redirected err{std::cerr};
  Redirected log{std::clog};
};

StdStreamRedirect::StdStreamRedirect() : buffers_(std::make_unique<Buffers>()) {}
StdStreamRedirect::~StdStreamRedirect() = default;

CaptureScope::CaptureScope(std::string& sink) : previous_(current_sink) { current_sink = &sink; }
CaptureScope::~CaptureScope() { current_sink = previous_; }

}  // namespace harness
