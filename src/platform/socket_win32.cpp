#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "platform/socket.hpp"
#include "platform/windows_common.hpp"

namespace talvo {
namespace {

// Winsock is started once per process, on the first socket, and left running until the end.
bool start_winsock() {
    static const bool started = [] {
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        win::note_winsock_started();
        return true;
    }();
    return started;
}

SOCKET raw(const Socket& socket) { return static_cast<SOCKET>(static_cast<std::intptr_t>(socket.fd())); }

// Socket handles are kernel handles and carry 32 significant bits, like every other handle.
Socket own(SOCKET s) { return Socket(static_cast<int>(static_cast<std::intptr_t>(s))); }

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

std::unexpected<Error> system_error(int err) { return win::fail_wsa("socket", err); }

// A receive of nothing, which reads and changes nothing. Some implementations of the TCP table
// (Wine's) name a socket's owning process only once that process has used the socket itself; the
// same-user check of the other end needs the owner named.
void claim_in_owner_table(SOCKET s) {
    char none = 0;
    (void)::recv(s, &none, 0, 0);
}

// Non-blocking and not handed down to children.
bool prepare(SOCKET s) {
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return true;
}

Result<Socket> new_socket() {
    if (!start_winsock()) return system_error(::WSAGetLastError());
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (s == INVALID_SOCKET) return system_error(::WSAGetLastError());
    Socket sock = own(s);
    if (!prepare(s)) return system_error(::WSAGetLastError());
    return sock;
}

int millis_left(Deadline deadline) {
    using namespace std::chrono;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

// Waits for the events until the deadline: the reported events, 0 when the time ran out, or -1
// with the Winsock error in `err`.
int poll_until(SOCKET s, short events, Deadline deadline, int& err) {
    WSAPOLLFD p{s, events, 0};
    const int n = ::WSAPoll(&p, 1, millis_left(deadline));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    err = ::WSAGetLastError();
    return -1;
}

}  // namespace

Result<Socket> listen_loopback() {
    auto sock = new_socket();
    if (!sock) return sock;
    const sockaddr_in addr = loopback_address(0);
    if (::bind(raw(*sock), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return system_error(::WSAGetLastError());
    if (::listen(raw(*sock), SOMAXCONN) != 0) return system_error(::WSAGetLastError());
    claim_in_owner_table(raw(*sock));
    return sock;
}

Result<std::uint16_t> local_port(const Socket& socket) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return system_error(::WSAGetLastError());
    if (addr.sin_family != AF_INET) return system_error(WSAEAFNOSUPPORT);
    return ntohs(addr.sin_port);
}

Result<bool> wait_readable(const Socket& socket, std::chrono::milliseconds timeout) {
    int err = 0;
    const int events = poll_until(raw(socket), POLLRDNORM, std::chrono::steady_clock::now() + timeout, err);
    if (events < 0) return system_error(err);
    return (events & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

Result<Socket> accept_connection(const Socket& listener) {
    const SOCKET s = ::accept(raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return system_error(::WSAGetLastError());
    Socket sock = own(s);
    if (!prepare(s)) return system_error(::WSAGetLastError());
    claim_in_owner_table(s);
    return sock;
}

Result<Socket> connect_loopback(std::uint16_t port, Deadline deadline) {
    const auto failed = [port](int err) { return win::fail_wsa(fmt::format("connect 127.0.0.1:{}", port), err); };
    auto sock = new_socket();
    if (!sock) return failed(WSAGetLastError());
    const SOCKET s = raw(*sock);
    const sockaddr_in addr = loopback_address(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        claim_in_owner_table(s);
        return sock;
    }
    if (const int err = ::WSAGetLastError(); err != WSAEWOULDBLOCK) return failed(err);
    // Some versions of WSAPoll never report a refused connection: wait in short steps and ask the
    // socket for its error after each.
    for (;;) {
        const auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        int err = 0;
        const int events = poll_until(s, POLLWRNORM, step, err);
        if (events < 0) return failed(err);
        int pending = 0;
        int len = sizeof pending;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) != 0)
            return failed(::WSAGetLastError());
        if (pending != 0) return failed(pending);
        if ((events & POLLWRNORM) != 0) {
            claim_in_owner_table(s);
            return sock;
        }
        if ((events & (POLLERR | POLLHUP)) != 0) return failed(WSAECONNREFUSED);
        if (std::chrono::steady_clock::now() >= deadline) return failed(WSAETIMEDOUT);
    }
}

Status write_all(const Socket& socket, std::span<const std::string_view> parts, Deadline deadline) {
    std::vector<WSABUF> bufs;
    bufs.reserve(parts.size());
    for (auto part : parts)
        if (!part.empty()) bufs.push_back({static_cast<ULONG>(part.size()), const_cast<char*>(part.data())});
    std::size_t first = 0;
    while (first < bufs.size()) {
        DWORD sent = 0;
        if (::WSASend(raw(socket), bufs.data() + first, static_cast<DWORD>(bufs.size() - first), &sent, 0, nullptr,
                      nullptr) != 0) {
            const int err = ::WSAGetLastError();
            if (err != WSAEWOULDBLOCK) return win::fail_wsa("send", err);
            int poll_err = 0;
            const int events = poll_until(raw(socket), POLLWRNORM, deadline, poll_err);
            if (events < 0) return win::fail_wsa("send", poll_err);
            if (events == 0) return win::fail_wsa("send", WSAETIMEDOUT);
            continue;
        }
        std::size_t left = sent;
        while (first < bufs.size() && left >= bufs[first].len) left -= bufs[first++].len;
        if (left > 0) {
            bufs[first].buf += left;
            bufs[first].len -= static_cast<ULONG>(left);
        }
    }
    return {};
}

Result<std::size_t> read_some(const Socket& socket, std::span<char> buffer, Deadline deadline) {
    for (;;) {
        const int asked = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
        const int n = ::recv(raw(socket), buffer.data(), asked, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return fail("unexpected end of file");
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return win::fail_wsa("recv", err);
        int poll_err = 0;
        const int events = poll_until(raw(socket), POLLRDNORM, deadline, poll_err);
        if (events < 0) return win::fail_wsa("recv", poll_err);
        if (events == 0) return win::fail_wsa("recv", WSAETIMEDOUT);
    }
}

PeerEnd wait_peer_close(const Socket& socket, Deadline deadline) {
    for (;;) {
        int err = 0;
        const int events = poll_until(raw(socket), POLLRDNORM, deadline, err);
        if (events < 0) return PeerEnd::failed;
        if (events == 0) return PeerEnd::timed_out;
        // A reset shows as POLLERR. It must be looked at before the read: some Winsock
        // implementations (Wine's) then read the reset connection as an orderly end (0 bytes, no
        // error), which would pass a message the peer never confirmed as delivered.
        if ((events & POLLERR) != 0) return PeerEnd::failed;
        char byte = 0;
        const int n = ::recv(raw(socket), &byte, 1, 0);
        if (n == 0) return PeerEnd::closed;
        if (n > 0) return PeerEnd::failed;
        if (::WSAGetLastError() != WSAEWOULDBLOCK) return PeerEnd::failed;
    }
}

void reset_on_close(const Socket& socket) {
    const linger no_linger{1, 0};
    (void)::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&no_linger),
                       sizeof no_linger);
}

Status close_in_order(Socket& socket) {
    const SOCKET s = raw(socket);
    // A reset that came in while nothing was asked of the socket leaves no pending error here (nor
    // does shutdown() report it): the socket is looked at first.
    int pending = connection_failed(socket) ? WSAECONNRESET : 0;
    int len = sizeof pending;
    if (pending == 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &len) != 0)
        pending = ::WSAGetLastError();
    const linger orderly{0, 0};
    if (pending == 0 &&
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&orderly), sizeof orderly) != 0)
        pending = ::WSAGetLastError();
    if (pending == 0 && ::shutdown(s, SD_SEND) != 0) pending = ::WSAGetLastError();
    socket.close();
    if (pending != 0) return win::fail_wsa("close", pending);
    return {};
}

bool connection_failed(const Socket& socket) {
    WSAPOLLFD p{raw(socket), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return false;
    if ((p.revents & POLLERR) != 0) return true;
    if ((p.revents & POLLHUP) == 0) return false;
    // Closed: in order (nothing failed) or by a reset, which a look at the next byte tells.
    char byte = 0;
    return ::recv(raw(socket), &byte, 1, MSG_PEEK) == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK;
}

}  // namespace talvo
