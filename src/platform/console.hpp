// The console the program writes its lines to.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace talvo {

// Makes the console show the UTF-8 the program writes, colour codes included where it can
// (Windows: the UTF-8 output code page and virtual terminal processing), and only when standard
// output is a console: a console that is not the program's output belongs to whoever started the
// program and is left as it is. What was changed is put back as the program ends, however it ends
// short of being killed: on its way out of main or exit(), and at a console's Ctrl-C, Ctrl-Break,
// close, logoff and shutdown. Nothing to do on POSIX, where a terminal takes the bytes as they
// are. Call it once, early.
void prepare_console_output();

// Puts back what prepare_console_output changed, once; later calls do nothing. Safe from any
// thread (a console event arrives on one of its own).
void restore_console_output();

// False when standard error is a console that shows colour codes as text (an older Windows
// console without virtual terminal processing, or one the program left as it was); the lines are
// then written plain.
bool standard_error_takes_colour();

// What the console settings need of the system (Windows' console calls; a fake in tests).
class ConsoleControl {
public:
    enum class Stream { output, error };
    virtual ~ConsoleControl() = default;
    // The stream's console mode, or none when the stream is no console (a pipe, a file).
    virtual std::optional<std::uint32_t> mode(Stream stream) = 0;
    virtual bool set_mode(Stream stream, std::uint32_t mode) = 0;
    virtual std::uint32_t output_code_page() = 0;
    virtual bool set_output_code_page(std::uint32_t code_page) = 0;
};

inline constexpr std::uint32_t CONSOLE_UTF8_CODE_PAGE = 65001;
// The console mode flag that turns colour codes into colours (Windows 10 and later).
inline constexpr std::uint32_t CONSOLE_VIRTUAL_TERMINAL = 0x0004;

// The decisions of prepare_console_output and restore_console_output, on any ConsoleControl.
// prepare(): when standard output is a console, its output code page becomes UTF-8 and each
// standard stream that is a console processes colour codes; each value it changed is recorded.
// Otherwise nothing is changed. restore(): puts back exactly the recorded values, once.
class ConsoleSettings {
public:
    explicit ConsoleSettings(ConsoleControl& control) : m_control(control) {}
    ConsoleSettings(const ConsoleSettings&) = delete;
    ConsoleSettings& operator=(const ConsoleSettings&) = delete;

    void prepare();
    void restore();
    // Whether prepare() changed anything that restore() is to put back.
    bool changed() const { return m_code_page || m_mode[0] || m_mode[1]; }
    bool error_takes_colour() const { return m_error_colour; }

private:
    ConsoleControl& m_control;
    std::optional<std::uint32_t> m_code_page;
    std::optional<std::uint32_t> m_mode[2];  // output, error
    bool m_error_colour = true;
    std::atomic<bool> m_restored{false};
};

}  // namespace talvo
