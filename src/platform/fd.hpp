// The owner of one open file descriptor.
#pragma once

namespace talvo {

// A move-only file descriptor (-1 for none). The destructor closes it and cannot report how the
// close went; where that matters (a file whose bytes must have reached the disk), call close()
// and look at its result.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor over to the caller, who closes it; this owner holds none afterwards.
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor, if any, and ignores the result; errno is left as it was.
    void reset() noexcept;
    // Closes the descriptor: 0, or the errno of a failed close (the descriptor is gone either
    // way, so it is never closed twice). 0 when there was none.
    int close() noexcept;

private:
    int m_fd = -1;
};

}  // namespace talvo
