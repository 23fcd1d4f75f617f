/*
 * Walks the text one code point at a time and appends each either as its own bytes or as an
 * escape, so that the result stays on one line.
 */
#include "common/base/quoted_text.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace talvo {
namespace {

bool is_unprintable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
           cp == 0xFEFF;
}

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = decode_at(text, i);
        // An ill-formed byte shares the case of U+FFFD, where `valid` tells them apart: it is
        // escaped, while a genuine U+FFFD falls through and is written as it is.
        switch (cp.valid ? cp.value : 0xFFFD) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case 0:
                out += "\\0";
                break;
            case 0xFFFD:
                if (!cp.valid) {
                    out += "\\u{fffd}";
                    break;
                }
                [[fallthrough]];
            default:
                if (is_unprintable(cp.value))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp.value));
                else
                    out.append(text.substr(i, cp.length));
        }
        // `length` must be at least 1 for an ill-formed byte too, or the loop would not end.
        i += cp.length;
    }
    out += '"';
    return out;
}

}  // namespace talvo
