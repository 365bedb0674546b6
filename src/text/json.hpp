// SPDX-License-Identifier: Apache-2.0
// JSON string literals, for every JSON line the executables write.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `text` as a JSON string literal, quotes included: quote, backslash and the controls below
// U+0020 escaped (\n \r \t \b \f, else \u00XX), the rest as it is. Bytes that are not
// well-formed UTF-8 become U+FFFD, so the line stays valid JSON whatever it is given.
std::string json_quote(std::string_view text);

}  // namespace text
