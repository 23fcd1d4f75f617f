#include "platform/standard_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvo {
namespace {

constexpr int WIDE_PIPE = 1 << 20;

using Clock = std::chrono::steady_clock;

// Waits until standard input has something (bytes, its end or an error) or `wait` passed; true
// when it has.
bool wait_for_input(Clock::duration wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 0, 1 << 30)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows reports it
    }
}

}  // namespace

void widen_standard_input_pipe() {
    // Fails on anything but a pipe, or past the user's pipe allowance: the pipe then stays as it is.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, WIDE_PIPE);
}

void discard_standard_input(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + std::min<Clock::duration>(limit, std::chrono::hours(24));
    // False once the time is up or nothing came for `quiet`.
    const auto more_may_come = [&] {
        const auto left = end - Clock::now();
        return left > Clock::duration::zero() && wait_for_input(std::min<Clock::duration>(quiet, left));
    };
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        for (;;) {
            const ssize_t n =
                ::splice(STDIN_FILENO, nullptr, null, nullptr, WIDE_PIPE, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0 && Clock::now() < end) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && more_may_come()) continue;
            const bool spliced = n >= 0 || errno == EAGAIN;
            ::close(null);
            if (spliced) return;
            break;  // not a pipe, or splicing refused: read it out below
        }
    }
    static char buffer[1 << 16];
    while (more_may_come()) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
    }
}

long read_standard_input_within(char* buffer, std::size_t size, std::chrono::milliseconds quiet) {
    for (;;) {
        if (!wait_for_input(quiet)) return 0;
        const ssize_t n = ::read(STDIN_FILENO, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
    }
}

}  // namespace talvo
