// SPDX-License-Identifier: Apache-2.0
// The harness's view of one self-check: an immutable descriptor built into the executable, and
// the entry function that runs a check body and turns its outcome into success or a message.
//
// Descriptors are plain constexpr values; a registry is an array of them sorted by name.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace harness {

// What an entry function reports: success, or the failure message.
using EntryResult = std::expected<void, std::string>;
using EntryFn = EntryResult (*)();

// Selects the thresholds used when durations are reported with --report-time.
enum class CheckKind { unit, integration };

// Whether a check passes only by stopping.
struct ExpectedFailure {
  enum class Mode { none, any, containing };
  Mode mode = Mode::none;
  std::string_view text;  // with Mode::containing: the stop message must contain it
};

struct CheckDescriptor {
  std::string_view name;         // module path, "::tests::", function name
  std::string_view source_path;  // relative to the project root
  unsigned start_line = 0;       // where the function name begins, counted from 1
  unsigned start_col = 0;
  unsigned end_line = 0;  // where it ends: same line, start_col + length of the name
  unsigned end_col = 0;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  ExpectedFailure expected_failure;
  CheckKind kind = CheckKind::unit;
  EntryFn entry = nullptr;
};

// The termination status of a check body that returns one.
inline int termination_code(int code) { return code; }

inline std::string nonzero_status_message(int code) {
  return "the test returned a termination value with a non-zero status code (" +
         std::to_string(code) + ") which indicates a failure";
}

// The entry function of a check: runs Body on the calling thread. A stop (exception) leaves
// through here to the runner, which records it.
template <auto Body>
EntryResult entry() {
  int code = 0;
  if constexpr (std::is_void_v<decltype(Body())>) {
    Body();
  } else {
    code = termination_code(Body());
  }
  if (code == 0) return {};
  return std::unexpected(nonzero_status_message(code));
}

// Where a check function's name stands in its source file, taken at its definition.
struct DefinedAt {
  std::string_view file;
  unsigned line = 0;
  unsigned column = 0;
};

// The position of a name that follows `prefix_length` characters after `macro`, the position
// of the macro that defines it.
consteval DefinedAt name_after(std::source_location macro, std::size_t prefix_length) {
  return {macro.file_name(), macro.line(), macro.column() + static_cast<unsigned>(prefix_length)};
}

// A unit check defined with PERCH_CHECK (its name is the qualified function name).
constexpr CheckDescriptor defined_check(std::string_view name, const DefinedAt& at,
                                        EntryFn entry_fn) {
  const auto cut = name.rfind("::");
  const auto short_name = cut == std::string_view::npos ? name : name.substr(cut + 2);
  CheckDescriptor d;
  d.name = name;
  d.source_path = at.file;
  d.start_line = at.line;
  d.start_col = at.column;
  d.end_line = at.line;
  d.end_col = at.column + static_cast<unsigned>(short_name.size());
  d.entry = entry_fn;
  return d;
}

// A unit check whose function name stands at line:col of source_path; the end column is
// derived from the last segment of the full name.
consteval CheckDescriptor unit_check(std::string_view name, std::string_view source_path,
                                     unsigned line, unsigned col, EntryFn entry_fn) {
  return defined_check(name, DefinedAt{source_path, line, col}, entry_fn);
}

}  // namespace harness

// Declares the check function `fn` in its module's header, with where its definition stands.
#define PERCH_DECLARE_CHECK(fn)                      \
  extern const ::harness::DefinedAt fn##_defined_at; \
  void fn()

// Defines the check function `fn` (`PERCH_CHECK(fn) { body }`) and records where its name
// stands, so that moving a definition cannot leave its reported position behind. The file is
// relative to the project root (the build maps the root away, -fmacro-prefix-map).
#define PERCH_CHECK(fn)                                                                     \
  constinit const ::harness::DefinedAt fn##_defined_at =                                    \
      ::harness::name_after(::std::source_location::current(), sizeof("PERCH_CHECK(") - 1); \
  void fn()

// The registry row of a check defined with PERCH_CHECK; `fn` is its qualified name.
#define PERCH_DEFINED_CHECK(fn) \
  ::harness::defined_check(#fn, fn##_defined_at, &::harness::entry<&(fn)>)

// A registry row for the check function `fn` (a qualified name), defined at file:line:col. The
// descriptor's name is the function's own qualified name, so the two cannot drift apart.
#define PERCH_UNIT_CHECK(fn, file, line, col) \
  ::harness::unit_check(#fn, file, line, col, &::harness::entry<&(fn)>)
