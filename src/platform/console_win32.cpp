#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/console.hpp"
#include "platform/windows_common.hpp"

namespace talvo {
namespace {

class SystemConsole final : public ConsoleControl {
public:
    std::optional<std::uint32_t> mode(Stream stream) override {
        DWORD mode = 0;
        const HANDLE handle = of(stream);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
            return std::nullopt;
        return mode;
    }
    bool set_mode(Stream stream, std::uint32_t mode) override { return ::SetConsoleMode(of(stream), mode) != 0; }
    std::uint32_t output_code_page() override { return ::GetConsoleOutputCP(); }
    bool set_output_code_page(std::uint32_t code_page) override { return ::SetConsoleOutputCP(code_page) != 0; }

private:
    static HANDLE of(Stream stream) {
        return ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    }
};

ConsoleSettings& settings() {
    static SystemConsole control;
    static ConsoleSettings settings(control);
    return settings;
}

// At exit() (main's return included), after what the program wrote has gone out in UTF-8.
void restore_at_exit() {
    std::fflush(stdout);
    std::fflush(stderr);
    restore_console_output();
}

// Runs when no handler installed later has claimed the event (catch_stop_signals puts the console
// back itself for the events that end the process); the next handler, the system's own at the
// last, ends the process.
BOOL WINAPI restore_at_console_event(DWORD) {
    restore_console_output();
    return FALSE;
}

}  // namespace

void prepare_console_output() {
    // The bytes the program writes are the bytes that arrive, as on POSIX: no "\r" added before
    // each line feed, none taken away from what is read.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    auto& console = settings();
    console.prepare();
    if (!console.changed()) return;
    std::atexit(restore_at_exit);
    ::SetConsoleCtrlHandler(restore_at_console_event, TRUE);
}

void restore_console_output() {
    settings().restore();
}

bool standard_error_takes_colour() {
    return settings().error_takes_colour();
}

}  // namespace talvo
