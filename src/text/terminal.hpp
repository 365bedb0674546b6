// Text shown to a person on a terminal: what could move the cursor, recolour the screen or
// reorder what is shown is made visible instead of obeyed.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class LineFeeds { keep, escape };

// `text` with its control characters escaped: \n (unless kept), \r, and \xNN for the other
// controls below U+0020 and DEL.
std::string printable(std::string_view text, LineFeeds line_feeds);

}  // namespace text
