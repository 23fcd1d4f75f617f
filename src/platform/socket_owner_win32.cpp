// Who owns the other end of a loopback connection. Both ends live in this machine's TCP table,
// which names the process that owns each socket: the socket at the other end is found by its
// four-tuple seen from its side (local = our peer address, remote = our own address), or, before
// the listener has accepted it, by the listening socket on our peer's address. That process's
// token names its user, which is compared with our own. The listener of a port is found the same
// way, in the table of listening sockets.
#include <cerrno>
#include <chrono>
#include <limits>
#include <vector>

#include "platform/socket.hpp"
#include "platform/windows_common.hpp"

#include <iphlpapi.h>

namespace talvo {
namespace {

using win::Handle;

// How long a look at the other end of a connection waits for its first bytes when the table does not
// name its owner yet; as long as a listener waits for a frame.
constexpr std::chrono::milliseconds PEER_FIRST_BYTES_WAIT{2000};

struct Endpoint {
    DWORD addr = 0;  // network byte order, as in sockaddr_in
    u_short port = 0;  // network byte order
};

Result<std::pair<Endpoint, Endpoint>> tuple_of(const Socket& socket) {
    const auto s = static_cast<SOCKET>(static_cast<std::intptr_t>(socket.fd()));
    sockaddr_in local{}, remote{};
    int local_len = sizeof local, remote_len = sizeof remote;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return win::fail_wsa("getsockname", ::WSAGetLastError());
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
        return win::fail_wsa("getpeername", ::WSAGetLastError());
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET) return fail("peer owner: not IPv4", EAFNOSUPPORT);
    return std::pair{Endpoint{local.sin_addr.s_addr, local.sin_port}, Endpoint{remote.sin_addr.s_addr, remote.sin_port}};
}

// The machine's IPv4 TCP table of the given class, with the owning process of each row.
Result<std::vector<unsigned char>> tcp_table(TCP_TABLE_CLASS kind) {
    std::vector<unsigned char> buffer(16384);
    DWORD status = NO_ERROR;
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        status = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, kind, 0);
        if (status != ERROR_INSUFFICIENT_BUFFER) break;
        buffer.resize(size + 4096);  // the table may grow between the two calls
    }
    if (status != NO_ERROR) return win::fail_system("GetExtendedTcpTable", status);
    return buffer;
}

// The process that owns the socket whose own end is `own` and whose peer is `peer`.
Result<DWORD> owning_process(Endpoint own, Endpoint peer) {
    auto read = tcp_table(TCP_TABLE_OWNER_PID_ALL);
    if (!read) return std::unexpected(read.error());
    const std::vector<unsigned char>& buffer = *read;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    // A connection the listener has not accepted yet may be listed without an owner: the
    // listening socket's owner is then the one that will take it.
    DWORD connection = 0, listener = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        const auto local_port = static_cast<u_short>(row.dwLocalPort & 0xFFFF);
        const auto remote_port = static_cast<u_short>(row.dwRemotePort & 0xFFFF);
        if (local_port != own.port) continue;
        if (row.dwState == MIB_TCP_STATE_LISTEN) {
            if (row.dwLocalAddr == own.addr || row.dwLocalAddr == INADDR_ANY) listener = row.dwOwningPid;
        } else if (row.dwLocalAddr == own.addr && row.dwRemoteAddr == peer.addr && remote_port == peer.port) {
            connection = row.dwOwningPid;
        }
    }
    if (connection != 0) return connection;
    if (listener != 0) return listener;
    return fail("peer owner: no such socket in the TCP table", ENOENT);
}

// The process that owns the socket listening on 127.0.0.1:port (network byte order), or on every
// address at that port; 0 when nothing listens there.
Result<DWORD> listening_process(u_short port) {
    auto read = tcp_table(TCP_TABLE_OWNER_PID_LISTENER);
    if (!read) return std::unexpected(read.error());
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(read->data());
    const DWORD loopback = ::htonl(INADDR_LOOPBACK);
    DWORD any = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (row.dwState != MIB_TCP_STATE_LISTEN || static_cast<u_short>(row.dwLocalPort & 0xFFFF) != port) continue;
        if (row.dwLocalAddr == loopback) return row.dwOwningPid;
        if (row.dwLocalAddr == INADDR_ANY) any = row.dwOwningPid;
    }
    return any;
}

// The user SID of a process's token, copied out.
std::optional<std::vector<unsigned char>> user_of(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
    const Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> info(size);
    if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    const DWORD length = ::GetLengthSid(sid);
    std::vector<unsigned char> out(length);
    if (!::CopySid(length, out.data(), sid)) return std::nullopt;
    return out;
}

// Whether the process runs as the same user as this one; false for one that cannot be opened or
// whose token cannot be read (another user's, or gone).
Result<bool> runs_as_our_user(DWORD pid) {
    const Handle other(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!other.valid()) return false;
    const auto theirs = user_of(other.get());
    if (!theirs) return false;
    const auto ours = user_of(::GetCurrentProcess());
    if (!ours) return win::fail_system("peer owner: read our own user", ::GetLastError());
    return ::EqualSid(const_cast<unsigned char*>(theirs->data()), const_cast<unsigned char*>(ours->data())) != 0;
}

}  // namespace

Result<bool> loopback_listener_held_by(std::uint16_t port, std::int64_t pid) {
    if (pid <= 0 || pid > static_cast<std::int64_t>(std::numeric_limits<DWORD>::max())) return false;
    auto owner = listening_process(::htons(port));
    if (!owner) return std::unexpected(owner.error());
    if (*owner == 0 || *owner != static_cast<DWORD>(pid)) return false;
    return runs_as_our_user(*owner);
}

Result<std::uint32_t> socket_peer_uid(const Socket&) {
    // Windows names users by SID, not by number: peer_is_same_user compares them.
    return fail("peer owner: Windows has no numeric user ids", ENOSYS);
}

Result<bool> peer_is_same_user(const Socket& connection) {
    auto tuple = tuple_of(connection);
    if (!tuple) return std::unexpected(tuple.error());
    // The socket at the other end: its own end is our remote, its peer is our local end.
    auto pid = owning_process(tuple->second, tuple->first);
    if (!pid && pid.error().sys_errno == ENOENT) {
        // Some implementations of the table (Wine's) name a socket's owner only once its process has
        // used it, and a sender may not have done so yet when its connection is accepted. A sender
        // writes its frame at once, and once its first bytes are here it has used its socket: the
        // table is read once more then.
        if (auto ready = wait_readable(connection, PEER_FIRST_BYTES_WAIT); ready && *ready)
            pid = owning_process(tuple->second, tuple->first);
    }
    if (!pid) return std::unexpected(pid.error());
    const Handle peer(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!peer.valid()) return win::fail_system("peer owner: open process", ::GetLastError());
    const auto theirs = user_of(peer.get());
    if (!theirs) return win::fail_system("peer owner: read the process's user", ::GetLastError());
    const auto ours = user_of(::GetCurrentProcess());
    if (!ours) return win::fail_system("peer owner: read our own user", ::GetLastError());
    return ::EqualSid(const_cast<unsigned char*>(theirs->data()), const_cast<unsigned char*>(ours->data())) != 0;
}

}  // namespace talvo
