#include "platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>

#include "platform/windows_common.hpp"

namespace talvo {
namespace {

// The console mode flag that turns colour codes into colours (Windows 10 and later).
constexpr DWORD VIRTUAL_TERMINAL_PROCESSING = 0x0004;

std::atomic<bool> g_plain_stderr{false};

// True when the handle is a console that now processes colour codes, or no console at all.
bool enable_colour(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return true;
    if ((mode & VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return ::SetConsoleMode(handle, mode | VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

void prepare_console_output() {
    // The bytes the program writes are the bytes that arrive, as on POSIX: no "\r" added before
    // each line feed, none taken away from what is read.
    (void)_setmode(_fileno(stdin), _O_BINARY);
    (void)_setmode(_fileno(stdout), _O_BINARY);
    (void)_setmode(_fileno(stderr), _O_BINARY);
    // Only a console has an output code page; pipes and files get the bytes unchanged anyway.
    ::SetConsoleOutputCP(CP_UTF8);
    (void)enable_colour(STD_OUTPUT_HANDLE);
    g_plain_stderr.store(!enable_colour(STD_ERROR_HANDLE));
}

bool standard_error_takes_colour() { return !g_plain_stderr.load(); }

}  // namespace talvo
