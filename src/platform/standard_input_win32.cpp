#include "platform/standard_input.hpp"

#include <algorithm>
#include <thread>

#include "platform/windows_common.hpp"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

// ready: bytes are there; quiet: none came in time; ended: the writer went away; unknown: the
// pipe cannot be looked into (a pipe of the host system passed in under a compatibility layer),
// so only a read tells.
enum class Waited { ready, quiet, ended, unknown };

// Waits until a pipe holds bytes (or its writer went away) or `quiet` passed. Anonymous pipes
// cannot be waited on, so the pipe is looked at with PeekNamedPipe, pausing a little longer each
// round up to a few milliseconds.
Waited wait_for_pipe(HANDLE in, Clock::duration quiet) {
    const auto end = Clock::now() + quiet;
    std::chrono::microseconds pause(200);
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr))
            return ::GetLastError() == ERROR_BROKEN_PIPE ? Waited::ended : Waited::unknown;
        if (available > 0) return Waited::ready;
        const auto now = Clock::now();
        if (now >= end) return Waited::quiet;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

// Waits for standard input within `quiet`: a pipe as above, a console on its handle; a file or
// anything else is always ready (its read does not wait).
Waited wait_for_input(HANDLE in, Clock::duration quiet) {
    switch (::GetFileType(in)) {
    case FILE_TYPE_PIPE:
        return wait_for_pipe(in, quiet);
    case FILE_TYPE_CHAR: {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(quiet, Clock::duration::zero()));
        const DWORD r = ::WaitForSingleObject(in, static_cast<DWORD>(std::min<long long>(ms.count(), 0x7FFFFFFF)));
        return r == WAIT_OBJECT_0 ? Waited::ready : r == WAIT_TIMEOUT ? Waited::quiet : Waited::ended;
    }
    default:
        return Waited::ready;
    }
}

HANDLE standard_input() {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    return in == INVALID_HANDLE_VALUE ? nullptr : in;
}

}  // namespace

// A pipe's size is chosen by the process that made it: nothing to widen from this end.
void widen_standard_input_pipe() {}

void discard_standard_input(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const HANDLE in = standard_input();
    if (in == nullptr) return;
    // A console would wait for a person, so it is left alone.
    const DWORD type = ::GetFileType(in);
    if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) return;
    const auto end = Clock::now() + std::min<Clock::duration>(limit, std::chrono::hours(24));
    static char buffer[1 << 16];
    for (;;) {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return;
        // A pipe that cannot be looked into is left alone: reading it could wait without bound.
        if (type == FILE_TYPE_PIPE && wait_for_pipe(in, std::min<Clock::duration>(quiet, left)) != Waited::ready)
            return;
        DWORD n = 0;
        if (!::ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    }
}

long read_standard_input_within(char* buffer, std::size_t size, std::chrono::milliseconds quiet) {
    const HANDLE in = standard_input();
    if (in == nullptr) return -1;
    switch (wait_for_input(in, quiet)) {
    case Waited::quiet:
        return 0;
    case Waited::ended:
        // The writer went away: the read below tells the end from an error.
    case Waited::unknown:
        // Nothing to wait on: the read itself waits, so no input is dropped.
    case Waited::ready:
        break;
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (::ReadFile(in, buffer, want, &n, nullptr)) return static_cast<long>(n);
    const DWORD err = ::GetLastError();
    return err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace talvo
