// SPDX-License-Identifier: Apache-2.0
// Perch names come from outside (agents, operators, other processes), and each one becomes a
// directory under a spool root. Only a single plain path component is accepted, so that no name
// can steer a spool out of its root or onto an absolute path.
#pragma once

#include <perch/common/cxx23.hpp>  // first: an older language mode stops here

#include <expected>
#include <string_view>

#include <perch/common/spool_error.hpp>

namespace common::spool {

// Refuses with InvalidPerchName a name that is empty, "." or "..", or that holds '/', '\' or NUL;
// on Windows also one that is not UTF-8 or that Windows would change or read as a device.
[[nodiscard]] std::expected<void, SpoolError> check_perch_name(std::string_view perch);

}  // namespace common::spool
