// SPDX-License-Identifier: Apache-2.0
// harness-awkward: the harness's real entry over checks that misbehave the ways checks do in
// the field: they print past the streams, throw, hang, abort and crash. Built for the tests
// only; each test selects the checks it needs by name.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "awkward_system.hpp"
#include "harness/assert.hpp"
#include "harness/check.hpp"
#include "harness/runner.hpp"
#include "text/console.hpp"

namespace awkward::tests {
namespace {

void print_every_way() {
  std::printf("printf says <b>&amp; \"hi\"</b>\n");
  std::fputs("stdio stderr\n", stderr);
  write_raw(1, "raw fd 1 {\"not\": json}\n");
  write_raw(2, "raw fd 2 ]]> \x01\n");
  std::cout << "the stream says hello\n";
}

// Deep enough to overflow any thread's stack; the bound only keeps the compiler from
// reading this as endless.
volatile std::size_t depth_limit = SIZE_MAX;

std::size_t recurse(std::size_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == depth_limit) return 0;
  return recurse(depth + 1) + static_cast<std::size_t>(frame[0]);
}

}  // namespace

void a_passes() {}
void aborts() { std::abort(); }
void hangs() {
  wait_forever();  // only the harness's timeout ends this
}
void overflows_its_stack() { static_cast<void>(recurse(0)); }
void prints_and_fails() {
  print_every_way();
  PERCH_ASSERT_EQ(1 + 1, 3);
}
void prints_and_passes() { print_every_way(); }
void segfaults() {
  // A real fault on an inaccessible page, which no sanitizer reports as undefined behaviour.
  *static_cast<volatile int*>(inaccessible_page()) = 1;
}
// Runs for 200 ms by the steady clock (no sleep: the time is spent, and bounded by it).
void takes_200_ms() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
  }
}
void throws() { throw std::runtime_error("thrown on purpose"); }
void z_passes() {}

}  // namespace awkward::tests

namespace {

constexpr harness::CheckDescriptor kAwkward[] = {
    PERCH_UNIT_CHECK(awkward::tests::a_passes, "tests/harness/awkward_main.cpp", 1, 6),
    PERCH_UNIT_CHECK(awkward::tests::aborts, "tests/harness/awkward_main.cpp", 2, 6),
    PERCH_UNIT_CHECK(awkward::tests::hangs, "tests/harness/awkward_main.cpp", 3, 6),
    PERCH_UNIT_CHECK(awkward::tests::overflows_its_stack, "tests/harness/awkward_main.cpp", 9, 6),
    PERCH_UNIT_CHECK(awkward::tests::prints_and_fails, "tests/harness/awkward_main.cpp", 4, 6),
    PERCH_UNIT_CHECK(awkward::tests::prints_and_passes, "tests/harness/awkward_main.cpp", 5, 6),
    PERCH_UNIT_CHECK(awkward::tests::segfaults, "tests/harness/awkward_main.cpp", 6, 6),
    PERCH_UNIT_CHECK(awkward::tests::takes_200_ms, "tests/harness/awkward_main.cpp", 10, 6),
    PERCH_UNIT_CHECK(awkward::tests::throws, "tests/harness/awkward_main.cpp", 7, 6),
    PERCH_UNIT_CHECK(awkward::tests::z_passes, "tests/harness/awkward_main.cpp", 8, 6),
};

}  // namespace

// Its console as perch-selfcheck's: UTF-8 arguments and binary streams.
int main(int argc, char** argv) {
  const text::Console console(argc, argv);
  return harness::run_main(kAwkward, console.arguments());
}
