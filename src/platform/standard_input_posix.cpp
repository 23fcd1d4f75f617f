#include "platform/standard_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace talvo {
namespace {

constexpr int WIDE_PIPE = 1 << 20;

}  // namespace

void widen_standard_input_pipe() {
    // Fails on anything but a pipe, or past the user's pipe allowance: the pipe then stays as it is.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, WIDE_PIPE);
}

void discard_standard_input() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        for (;;) {
            const ssize_t n = ::splice(STDIN_FILENO, nullptr, null, nullptr, WIDE_PIPE, SPLICE_F_MOVE);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            ::close(null);
            if (n == 0) return;
            break;  // not a pipe, or splicing refused: read it out below
        }
    }
    static char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace talvo
