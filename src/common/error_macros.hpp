// SPDX-License-Identifier: Apache-2.0
// Propagating a SpoolError out of a function that returns std::expected<T, SpoolError>, without
// writing the unwrap by hand at every call.
#pragma once

#include <expected>
#include <utility>

#include <perch/common/spool_error.hpp>

// Ends the calling function with the error of `expr` (a std::expected) when it has one.
#define SPOOL_RETURN_IF_ERROR(expr)                                 \
  do {                                                              \
    if (auto spool_result_ = (expr); !spool_result_) {              \
      return ::std::unexpected(::std::move(spool_result_).error()); \
    }                                                               \
  } while (false)

// Evaluates `expr` (a std::expected); on an error ends the calling function with it, otherwise
// moves the value into `lhs`, which may declare a variable: SPOOL_ASSIGN_OR_RETURN(auto x, f()).
#define SPOOL_ASSIGN_OR_RETURN(lhs, expr) \
  SPOOL_ASSIGN_OR_RETURN_IMPL_(SPOOL_MACRO_CONCAT_(spool_result_, __LINE__), lhs, expr)

// `result` is a name and `lhs` may be a declaration: neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define SPOOL_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)               \
  auto result = (expr);                                               \
  if (!result) return ::std::unexpected(::std::move(result).error()); \
  lhs = ::std::move(*result)
// NOLINTEND(bugprone-macro-parentheses)

#define SPOOL_MACRO_CONCAT_INNER_(a, b) a##b
#define SPOOL_MACRO_CONCAT_(a, b) SPOOL_MACRO_CONCAT_INNER_(a, b)
