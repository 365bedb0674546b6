// SPDX-License-Identifier: Apache-2.0
// Meeting: a std::barrier made of a mutex and a condition variable. GCC 12's std::barrier can miss
// a wake-up on MinGW (under Wine its wait never wakes), and a test that hangs there says nothing.
// Each round lets `count` threads through together.
#pragma once

#include <condition_variable>
#include <mutex>

namespace perch_test {

class Meeting {
 public:
  explicit Meeting(int count) : count_(count), left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    const unsigned round = round_;
    if (--left_ == 0) {
      left_ = count_;
      ++round_;
      all_here_.notify_all();
      return;
    }
    all_here_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  const int count_;
  int left_;
  unsigned round_ = 0;
};

}  // namespace perch_test
