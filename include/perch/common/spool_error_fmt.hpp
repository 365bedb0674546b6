// SPDX-License-Identifier: Apache-2.0
// fmt support for SpoolError: fmt::format("{}", error) gives describe(), and the string
// specifiers (width, fill, alignment) apply to it. Apart so that only users of fmt include fmt.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <string_view>

#include <fmt/format.h>

#include <perch/common/spool_error.hpp>

template <>
struct fmt::formatter<common::spool::SpoolError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const common::spool::SpoolError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.describe(), ctx);
  }
};
