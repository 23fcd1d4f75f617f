// The quoted form of a text in log lines and prompts: one line that shows exactly which
// characters the text holds.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The text between double quotes; a backslash or double quote gets a backslash before it; tab,
// carriage return, line feed and NUL become \t, \r, \n and \0; every other control character and
// the invisible format characters (soft hyphen, zero-width and direction marks, line and
// paragraph separators, the byte-order mark) become \u{hex}; an ill-formed byte becomes
// \u{fffd}. Everything else is written as it is.
std::string quoted_text(std::string_view text);

}  // namespace talvo
