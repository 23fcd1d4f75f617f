#include "platform/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace talvo {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = other.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    // A clean-up on the way out of a failed call leaves that call's errno for its caller.
    const int saved = errno;
    (void)close();
    errno = saved;
}

int Fd::close() noexcept {
    const int fd = release();
    if (fd < 0) return 0;
    // Linux releases the descriptor even when close fails, EINTR included: never retry it.
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace talvo
