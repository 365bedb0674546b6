// SPDX-License-Identifier: Apache-2.0
// Per-check capture of what checks write to std::cout, std::cerr and std::clog. Internal.
//
// While a StdStreamRedirect lives, the three streams write through a dispatching buffer: on a
// thread inside a CaptureScope the text goes to that scope's string, on any other thread to
// the stream's original buffer. Only the harness's own worker threads open capture scopes.
#pragma once

#include <memory>
#include <string>

namespace harness {

class StdStreamRedirect {
 public:
  StdStreamRedirect();
  ~StdStreamRedirect();  // puts the original buffers back
  StdStreamRedirect(const StdStreamRedirect&) = delete;
  StdStreamRedirect& operator=(const StdStreamRedirect&) = delete;

 private:
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

// Routes this thread's writes to the redirected streams into `sink` until it goes away.
class CaptureScope {
 public:
  explicit CaptureScope(std::string& sink);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::string* previous_;
};

}  // namespace harness
