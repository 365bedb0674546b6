// run_child on Windows, through the tests' process runner (support/process.hpp). There is no
// pseudo-terminal to hand a child; a closed pipe is one whose reader closes before reading.
#pragma once

#include <windows.h>

#include <bit>
#include <stdexcept>

#include "harness/child.hpp"
#include "support/process.hpp"

namespace perch_test {

inline ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                          const ChildOptions& options = {}) {
  if (options.out == Stdout::terminal) {
    throw std::invalid_argument("Windows has no pseudo-terminal to give a child");
  }
  ProcessRun process{.args = args, .cpus = options.cpus, .program = program};
  for (const auto& [name, value] : options.env) {
    process.env.push_back(value ? name + "=" + *value : name);
  }
  if (options.out == Stdout::file) process.stdout_file = options.out_path;
  if (options.out == Stdout::closed_pipe) process.stdout_bytes = 0;
  Child child = Child::start(process);
  ChildRun run;
  if (!child.pump(std::chrono::steady_clock::now() + options.limit)) {
    child.kill();
    run.killed_at_limit = true;
  }
  ProcessResult result = child.finish();
  run.status = run.killed_at_limit ? -1 : result.exit_code;
  run.out = std::move(result.out);
  run.err = std::move(result.err);
  return run;
}

inline unsigned usable_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return 1;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
}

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
