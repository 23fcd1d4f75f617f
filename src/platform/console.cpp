#include "platform/console.hpp"

namespace talvo {

void ConsoleSettings::prepare() {
    using Stream = ConsoleControl::Stream;
    if (!m_control.mode(Stream::output)) {
        // Not ours to change: colour only where the console already shows it.
        const auto error = m_control.mode(Stream::error);
        m_error_colour = !error || (*error & CONSOLE_VIRTUAL_TERMINAL) != 0;
        return;
    }
    if (const auto page = m_control.output_code_page();
        page != CONSOLE_UTF8_CODE_PAGE && m_control.set_output_code_page(CONSOLE_UTF8_CODE_PAGE))
        m_code_page = page;
    // One after the other: two streams on the same console share its mode, which is then changed
    // (and recorded) once.
    for (const Stream stream : {Stream::output, Stream::error}) {
        const auto mode = m_control.mode(stream);
        bool colour = true;
        if (mode && (*mode & CONSOLE_VIRTUAL_TERMINAL) == 0) {
            colour = m_control.set_mode(stream, *mode | CONSOLE_VIRTUAL_TERMINAL);
            if (colour) m_mode[stream == Stream::output ? 0 : 1] = *mode;
        }
        if (stream == Stream::error) m_error_colour = colour;
    }
}

void ConsoleSettings::restore() {
    using Stream = ConsoleControl::Stream;
    if (m_restored.exchange(true)) return;
    if (m_mode[1]) m_control.set_mode(Stream::error, *m_mode[1]);
    if (m_mode[0]) m_control.set_mode(Stream::output, *m_mode[0]);
    if (m_code_page) m_control.set_output_code_page(*m_code_page);
}

}  // namespace talvo
