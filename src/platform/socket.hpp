// Loopback TCP sockets. Every socket made here is non-blocking and close-on-exec; every wait
// has a deadline or a time-out and is a poll(2) that is resumed after EINTR with the time left;
// writes never raise SIGPIPE. Addresses are 127.0.0.1 by number: nothing here asks a name service.
//
// Errors carry errno in `sys_errno`: ETIMEDOUT for a deadline that passed, 0 with the text
// "unexpected end of file" for a peer that closed before everything arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace talvo {

using Deadline = std::chrono::steady_clock::time_point;

// Owner of one socket descriptor. The destructor closes it; it never shuts the connection down
// in any other way (see reset_on_close).
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : m_fd(fd) {}

    int fd() const { return m_fd.get(); }
    bool is_open() const { return m_fd.valid(); }
    void close() { m_fd.reset(); }

private:
    Fd m_fd;
};

// A TCP socket bound to 127.0.0.1 on a port the system picks, listening with the system's largest
// backlog. The error text is the system's own (strerror).
Result<Socket> listen_loopback();

// The port the socket is bound to. The error text is the system's own.
Result<std::uint16_t> local_port(const Socket& socket);

// Waits at most `timeout` (0 only checks) until the socket has something to read; for a listening
// socket, until a connection is pending. True when it has, false when the time ran out.
Result<bool> wait_readable(const Socket& socket, std::chrono::milliseconds timeout);

// Takes one pending connection (non-blocking, close-on-exec); EAGAIN when none is pending.
Result<Socket> accept_connection(const Socket& listener);

// Connects to 127.0.0.1:port; ETIMEDOUT when the connection is not made by the deadline.
Result<Socket> connect_loopback(std::uint16_t port, Deadline deadline);

// Writes all the bytes of the parts, in order, as one stream.
Status write_all(const Socket& socket, std::span<const std::string_view> parts, Deadline deadline);

// Reads at least one byte and at most buffer.size() (which must not be 0); returns how many.
Result<std::size_t> read_some(const Socket& socket, std::span<char> buffer, Deadline deadline);

// Reads exactly buffer.size() bytes.
Status read_exact(const Socket& socket, std::span<char> buffer, Deadline deadline);

enum class PeerEnd {
    closed,     // the peer closed its side in order, after sending nothing
    failed,     // a reset, another error, or bytes the peer was not expected to send
    timed_out,  // the deadline passed first
};

// Waits for the peer to close the connection.
PeerEnd wait_peer_close(const Socket& socket, Deadline deadline);

// Makes the coming close reset the connection at once (the peer sees a reset, not an orderly end).
// It holds for every way the descriptor is closed, the process's own death included. Set on a
// listening socket, it holds for every connection accepted from it, from the kernel's side of
// the accept on.
void reset_on_close(const Socket& socket);

// Undoes reset_on_close and closes, so that the peer sees an orderly end. An error when the peer
// had already reset the connection or the orderly end could not be sent; the socket is closed in
// every case.
Status close_in_order(Socket& socket);

// The user id that owns the socket at the other end of this loopback connection, as the kernel's
// socket table shows it. An error when the table cannot be read or no longer holds that socket.
Result<std::uint32_t> socket_peer_uid(const Socket& connection);

// True when the other end of this loopback connection belongs to this process's effective user.
// An error where socket_peer_uid fails; callers treat that like a stranger. Where the system's table
// names a socket's owner only once its process has used it (Windows under Wine), an other end that
// is not named yet is looked at once more when its first bytes have come, waiting at most 2 s.
Result<bool> peer_is_same_user(const Socket& connection);

// True when the socket listening on 127.0.0.1:port belongs to this process's effective user and is
// one of the open descriptors of process `pid`. False for no listener, a listener of another user
// or one that another process holds, and for a pid that is no positive process id; an error when
// the kernel's socket table cannot be read (callers treat that like a stranger).
Result<bool> loopback_listener_held_by(std::uint16_t port, std::int64_t pid);

// True when the connection has already failed (a reset from the peer), checked without waiting.
bool connection_failed(const Socket& socket);

}  // namespace talvo
