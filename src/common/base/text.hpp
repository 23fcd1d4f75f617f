// Small text helpers shared by the commands.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The text without the carriage returns and line feeds at its end (only there).
inline std::string strip_trailing_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The text between double quotes, with backslash, double quote, line feed, carriage return and
// tab written as "\\", "\"", "\n", "\r" and "\t": the form debug texts give a text value.
inline std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace talvo
