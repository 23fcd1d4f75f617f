#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/socket.hpp"

namespace talvo {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::unexpected<Error> system_error(int err) {
    return fail(std::strerror(err), err);
}

// Milliseconds left until the deadline for poll(2): 0 when it has passed, at most INT_MAX.
int millis_left(Deadline deadline) {
    using namespace std::chrono;
    // The cast cuts toward zero: 2.7 ms left counts as 2 here and becomes a wait of 3 ms below.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    // A negative timeout would make poll wait without end.
    if (left <= 0) return 0;
    // Round up so that a wait never ends just before its deadline and spins once more.
    return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

// Waits for the events until the deadline. Returns the reported events, 0 when the time ran out,
// or -1 with errno set.
int poll_until(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is worked out again on each pass, so a stream of signals cannot stretch
        // the wait.
        const int n = ::poll(&p, 1, millis_left(deadline));
        // May hold POLLERR or POLLHUP, which poll reports unasked, so callers test the bits they
        // need.
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace

Result<Socket> listen_loopback() {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.is_open()) return system_error(errno);
    // Port 0 lets the kernel pick a free port, which local_port reads back.
    const sockaddr_in addr = loopback_address(0);
    if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return system_error(errno);
    if (::listen(sock.fd(), SOMAXCONN) != 0) return system_error(errno);
    return sock;
}

Result<std::uint16_t> local_port(const Socket& socket) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return system_error(errno);
    if (addr.sin_family != AF_INET) return system_error(EAFNOSUPPORT);
    return ntohs(addr.sin_port);
}

Result<bool> wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
    const int events = poll_until(socket.fd(), POLLIN, std::chrono::steady_clock::now() + timeout);
    if (events < 0) return system_error(errno);
    return (events & POLLIN) != 0;
}

Result<Socket> accept_connection(const Socket& listener) {
    for (;;) {
        // On Linux an accepted socket does not take O_NONBLOCK from its listener, so both flags
        // are asked for again.
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return Socket(fd);
        // With no connection waiting this returns EAGAIN as an error.
        if (errno != EINTR) return system_error(errno);
    }
}

Result<Socket> connect_loopback(std::uint16_t port, Deadline deadline) {
    const auto failed = [port](int err) { return fail_errno(fmt::format("connect 127.0.0.1:{}", port), err); };
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.is_open()) return failed(errno);
    const sockaddr_in addr = loopback_address(port);
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return sock;
    // EINTR leaves the connection going on in the background, exactly like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return failed(errno);
    const int events = poll_until(sock.fd(), POLLOUT, deadline);
    if (events < 0) return failed(errno);
    if (events == 0) return failed(ETIMEDOUT);
    if ((events & (POLLERR | POLLHUP)) == 0) return sock;
    // The poll flags only say that something went wrong; SO_ERROR holds the reason, such as
    // ECONNREFUSED when nothing listens on the port.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(errno);
    if (err != 0) return failed(err);
    return sock;
}

Status write_all(const Socket& socket, std::span<const std::string_view> parts, Deadline deadline) {
    // The entries point into the caller's text, which must stay in place until the return. With
    // nothing but empty parts the loop never runs and the call succeeds.
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    for (auto part : parts)
        if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
    std::size_t first = 0;
    while (first < iov.size()) {
        msghdr msg{};
        msg.msg_iov = iov.data() + first;
        // sendmsg refuses more than IOV_MAX entries. With a limit of 1024, 2500 parts take at
        // least three calls.
        msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE instead of giving EPIPE.
        const ssize_t n = ::sendmsg(socket.fd(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno("send", errno);
            const int events = poll_until(socket.fd(), POLLOUT, deadline);
            if (events < 0) return fail_errno("send", errno);
            if (events == 0) return fail_errno("send", ETIMEDOUT);
            continue;
        }
        // Step over what went out: whole parts first, then the front of a part sent in pieces.
        auto sent = static_cast<std::size_t>(n);
        while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
        // With parts of 5 and 10 bytes and 8 sent, the first is passed over and the second goes on
        // from offset 3 with 7 bytes left.
        if (sent > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
            iov[first].iov_len -= sent;
        }
    }
    return {};
}

Result<std::size_t> read_some(const Socket& socket, std::span<char> buffer, Deadline deadline) {
    for (;;) {
        // The buffer must not be empty: recv would then return 0, which reads as end of file
        // below.
        const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return fail("unexpected end of file");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail_errno("recv", errno);
        const int events = poll_until(socket.fd(), POLLIN, deadline);
        if (events < 0) return fail_errno("recv", errno);
        if (events == 0) return fail_errno("recv", ETIMEDOUT);
    }
}

PeerEnd wait_peer_close(const Socket& socket, Deadline deadline) {
    // The peer has rarely closed yet when this is called: wait first, then read.
    for (;;) {
        const int events = poll_until(socket.fd(), POLLIN, deadline);
        if (events < 0) return PeerEnd::failed;
        if (events == 0) return PeerEnd::timed_out;
        char byte = 0;
        const ssize_t n = ::recv(socket.fd(), &byte, 1, 0);
        if (n == 0) return PeerEnd::closed;
        // A byte here is data nobody expected, so the caller must have read everything due before
        // waiting for the end.
        if (n > 0) return PeerEnd::failed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return PeerEnd::failed;
    }
}

void reset_on_close(const Socket& socket) {
    // Lingering switched on with zero seconds makes the later close drop unsent data and send a
    // reset.
    const linger no_linger{1, 0};
    (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
}

Status close_in_order(Socket& socket) {
    // A reset from the peer shows as a pending error; after it there is nothing to end in order.
    int pending = 0;
    // Reading SO_ERROR also clears it, so the value is kept in `pending` for the result.
    socklen_t len = sizeof pending;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) pending = errno;
    // Undoes an earlier reset_on_close, whose setting would otherwise turn this close into a
    // reset.
    const linger orderly{0, 0};
    if (pending == 0 && ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly) != 0) pending = errno;
    // shutdown() sends the end at once and reports a connection that is already gone (ENOTCONN).
    if (pending == 0 && ::shutdown(socket.fd(), SHUT_WR) != 0) pending = errno;
    // Closed on every path; the first error is already held in `pending`, out of reach of a
    // changed errno.
    socket.close();
    if (pending != 0) return fail_errno("close", pending);
    return {};
}

bool connection_failed(const Socket& socket) {
    pollfd p{socket.fd(), POLLIN, 0};
    // A zero timeout only looks at the present state. Waiting data or an orderly end does not
    // count as failure, nor does a poll that fails itself.
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
}

}  // namespace talvo
