#include "platform/signals.hpp"

#include <atomic>

#include "platform/console.hpp"
#include "platform/windows_common.hpp"

namespace talvo {
namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_stop.store(true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The system ends the process once this handler returns, past every exit path: the
            // console goes back to how it was now. Then the loop that reads the flag has a moment
            // to close what it holds.
            restore_console_output();
            g_stop.store(true);
            ::Sleep(2000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void catch_stop_signals() {
    static const bool installed = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    (void)installed;
}

bool stop_requested() { return g_stop.load(); }

// Writes to a pipe whose reader has gone fail with ERROR_NO_DATA on Windows; nothing to change.
void ignore_sigpipe() {}

}  // namespace talvo
