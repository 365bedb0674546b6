// SPDX-License-Identifier: Apache-2.0
// Text shown to a person on a terminal: what could move the cursor, recolour the screen or
// reorder what is shown is made visible instead of obeyed.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class LineFeeds { keep, escape };

// `text` with its control characters escaped: \n (unless kept), \r and \t; \xNN for the other
// controls below U+0020, DEL, and each byte that is not well-formed UTF-8; \u{NN} for the C1
// controls U+0080 to U+009F and the bidirectional formatting characters U+202A to U+202E and
// U+2066 to U+2069 (hexadecimal, lower case).
std::string printable(std::string_view text, LineFeeds line_feeds);

}  // namespace text
