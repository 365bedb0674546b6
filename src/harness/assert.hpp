// SPDX-License-Identifier: Apache-2.0
// Assertions for check bodies. A failed assertion stops only its own check: it throws
// harness::CheckFailure, which the runner catches on the check's thread and reports with the
// message and the source position of the assertion.
//
//   PERCH_ASSERT(cond)                    "assertion failed: cond"
//   PERCH_ASSERT(cond, "message")         "message"
//   PERCH_ASSERT_EQ(obtained, expected)   both values shown, obtained as left
//   PERCH_ASSERT_EQ(obtained, expected, "message")
//   auto v = PERCH_TRY(expr);             expr is a std::expected; an error stops the check
//
// An error value whose from_environment() says so (a scratch directory that cannot be made
// under TMPDIR) stops the check as an error of where it runs, not as a failure of what it
// checks: the reports count it among the errors (a JUnit <error>), as they do a thrown
// exception.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <ranges>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace harness {

// Thrown by a failed assertion. Deliberately not a std::exception, so that a check's own
// catch (const std::exception&) cannot swallow a stop.
struct CheckFailure {
  std::string message;
  std::source_location where;
  bool environment = false;  // the check could not run here; reported as an error
};

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Stops the check because where it runs does not let it (reported as an error).
[[noreturn]] void fail_environment(std::string message,
                                   std::source_location where = std::source_location::current());

// How a value is shown in a failure report: texts quoted and escaped, optionals as
// none / some(value), ranges element by element.
template <typename T>
std::string show(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return fmt::format("{:?}", std::string_view(value));
  } else if constexpr (
      requires {
        value.has_value();
        *value;
      } &&
      !requires { value.error(); }) {
    return value.has_value() ? "some(" + show(*value) + ")" : std::string("none");
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    return "<value of a type that cannot be shown>";
  }
}

// The description of an error value carried by a failed std::expected.
template <typename E>
std::string describe_error(const E& error) {
  if constexpr (requires { error.describe(); }) {
    return std::string(error.describe());
  } else if constexpr (std::is_same_v<E, std::error_code>) {
    return fmt::format("{} ({}:{})", error.message(), error.category().name(), error.value());
  } else {
    return show(error);
  }
}

template <typename T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Integers of different signedness compare by value (a size against a literal count).
template <typename L, typename R>
bool values_equal(const L& left, const R& right) {
  if constexpr (PlainInteger<L> && PlainInteger<R>) {
    return std::cmp_equal(left, right);
  } else {
    return left == right;
  }
}

template <typename L, typename R>
void assert_eq(const L& left, const R& right, std::string_view left_expr,
               std::string_view right_expr, std::string_view message, std::source_location where) {
  if (values_equal(left, right)) return;
  std::string text = fmt::format("assertion failed: {} == {}", left_expr, right_expr);
  if (!message.empty()) fmt::format_to(std::back_inserter(text), ": {}", message);
  fmt::format_to(std::back_inserter(text), "\n   left: {}\n  right: {}", show(left), show(right));
  fail(std::move(text), where);
}

inline void assert_true(bool condition, std::string_view condition_text, std::string_view message,
                        std::source_location where) {
  if (condition) return;
  fail(message.empty() ? "assertion failed: " + std::string(condition_text) : std::string(message),
       where);
}

// Whether an error value says it comes from where the check runs.
template <typename E>
bool from_environment(const E& error) {
  if constexpr (requires {
                  { error.from_environment() } -> std::convertible_to<bool>;
                }) {
    return static_cast<bool>(error.from_environment());
  } else {
    return false;
  }
}

template <typename Expected>
auto require_ok(Expected&& result, std::string_view expr, std::source_location where) {
  if (!result.has_value()) {
    std::string message = fmt::format("an error was found where success was required: {}\n  in: {}",
                                      describe_error(result.error()), expr);
    if (from_environment(result.error())) fail_environment(std::move(message), where);
    fail(std::move(message), where);
  }
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<Expected>::value_type>) {
    return *std::forward<Expected>(result);
  }
}

// The optional message argument of the assertion macros.
inline std::string_view message_arg() { return {}; }
inline std::string_view message_arg(std::string_view message) { return message; }

}  // namespace harness

#define PERCH_ASSERT(cond, ...)                                                               \
  ::harness::assert_true(static_cast<bool>(cond), #cond, ::harness::message_arg(__VA_ARGS__), \
                         std::source_location::current())

#define PERCH_ASSERT_EQ(left, right, ...)                                                   \
  ::harness::assert_eq((left), (right), #left, #right, ::harness::message_arg(__VA_ARGS__), \
                       std::source_location::current())

#define PERCH_TRY(expr) ::harness::require_ok((expr), #expr, std::source_location::current())
