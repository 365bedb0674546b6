// SPDX-License-Identifier: Apache-2.0
// The statements the floor runs: the library's own, so that the floor and the library run the
// same SQL, word for word.
#pragma once

#include "common/server/lease_statements.hpp"
#include "common/server/statements.hpp"

namespace bench::sql {

using namespace common::spool::server::statements;

}  // namespace bench::sql
