// Small text helpers shared by the commands.
#pragma once

#include <string>

namespace talvo {

// The text without the carriage returns and line feeds at its end (only there).
inline std::string strip_trailing_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace talvo
