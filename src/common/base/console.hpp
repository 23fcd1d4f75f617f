// Lines meant for people (standard error, coloured unconditionally) and the trace switch.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// ESC[36m, the icon, a blank, the message, ESC[0m and a line feed, on standard error.
void talvo_status(std::string_view icon, std::string_view message);
// ESC[31m, "⚠", a blank, the message, ESC[0m and a line feed, on standard error.
void talvo_warn(std::string_view message);
// The text without its CSI escape sequences (ESC "[" parameters, intermediates, final byte).
std::string strip_ansi(std::string_view text);
// Writes a whole line to standard error, unbuffered.
void print_err_line(std::string_view line);

namespace trace {
// QEL_TRACE is present, valid UTF-8, not empty and not "0". Read afresh on each call.
bool enabled();
}  // namespace trace

}  // namespace talvo
