/*
 * Sends lines for people to standard error through print_err_line. The status and warning helpers
 * put colour codes in regardless, and print_err_line strips them when standard error does not take
 * colour.
 */
#include "common/base/console.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace talvo {

void print_err_line(std::string_view line) {
    std::string text = standard_error_takes_colour() ? std::string(line) : strip_ansi(line);
    // A line feed already there is not doubled, and an empty line still prints as a blank one.
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void talvo_status(std::string_view icon, std::string_view message) {
    print_err_line(fmt::format("\x1b[36m{} {}\x1b[0m", icon, message));
}

void talvo_warn(std::string_view message) { print_err_line(fmt::format("\x1b[31m\u26a0 {}\x1b[0m", message)); }

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Parameters and intermediates (0x20 to 0x3F) are skipped, then one final byte (0x40 to
        // 0x7E), so "ESC[31mred" leaves "red". A sequence cut short ends where it breaks off, and
        // an ESC without "[" is kept.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && static_cast<unsigned char>(text[i]) <= 0x3F) ++i;
            if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 && static_cast<unsigned char>(text[i]) <= 0x7E) ++i;
            continue;
        }
        out += text[i++];
    }
    return utf8_lossy(out);
}

namespace trace {
bool enabled() {
    auto value = env_var("QEL_TRACE");
    // Anything else turns tracing on, even "false" or "00".
    return value && !value->empty() && *value != "0";
}
}  // namespace trace

}  // namespace talvo
