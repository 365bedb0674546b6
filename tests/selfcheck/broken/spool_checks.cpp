// SPDX-License-Identifier: Apache-2.0
// The spool's self-check bodies, built against the seam.
#define PERCH_BROKEN_SEAM
#include "selfcheck/broken/seam.hpp"
// The seam must come first.
#include "common/spool_checks.cpp"  // NOLINT(bugprone-suspicious-include)
