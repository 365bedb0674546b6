// SPDX-License-Identifier: Apache-2.0
// The relocation self-check bodies, built against the seam.
#define PERCH_BROKEN_SEAM
#include "selfcheck/broken/seam.hpp"
// The seam must come first.
#include "live/start_checks.cpp"  // NOLINT(bugprone-suspicious-include)
