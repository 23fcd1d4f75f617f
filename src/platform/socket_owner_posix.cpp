// Who owns the other end of a loopback connection, read from the kernel's socket table.
//
// Both ends of a loopback connection live in this machine's table, so the socket at the other end
// is found by its four-tuple seen from its side: local = our peer address, remote = our own
// address. For a sender that is the listener's accepted socket (which carries the listener's owner
// from the moment the kernel made it, before any accept); for a listener it is the sender's socket.
//
// The table is asked through sock_diag netlink (one exact lookup, no dump); where that is not
// available (a kernel built without it, a sandbox that forbids the family) /proc/net/tcp is read
// instead. A socket found in neither is an error: the caller treats the peer as a stranger.
//
// The listener of a port is found by the same lookup with a blank remote end (the kernel's own
// lookup falls back to the listening socket); its inode, from the same answer as its owner, is
// then looked for among the descriptors of the process that should hold it (/proc/PID/fd, whose
// links read "socket:[INODE]").
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/decimal.hpp"
#include "platform/fd.hpp"
#include "platform/socket.hpp"

namespace talvo {
namespace {

struct Endpoint {
    std::uint32_t addr = 0;  // network byte order, as in sockaddr_in
    std::uint16_t port = 0;  // host byte order
};

struct FourTuple {
    Endpoint local;
    Endpoint remote;
};

// What the table says of one socket.
struct SocketOwner {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;  // 0 for a socket no descriptor holds yet (one still in a backlog)
    bool listening = false;
};

constexpr int TCP_LISTEN_STATE = 10;  // TCP_LISTEN in the kernel's numbering, "0A" in /proc/net/tcp

Result<FourTuple> tuple_of(const Socket& socket) {
    sockaddr_in local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return fail_errno("getsockname", errno);
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
        return fail_errno("getpeername", errno);
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET) return fail_errno("peer owner", EAFNOSUPPORT);
    return FourTuple{{local.sin_addr.s_addr, ntohs(local.sin_port)}, {remote.sin_addr.s_addr, ntohs(remote.sin_port)}};
}

// The owner of the TCP socket whose own end is `own` and whose peer is `peer`, by sock_diag.
// ENOENT when the table holds no such socket; other errors mean the interface itself failed.
Result<SocketOwner> owner_by_netlink(Endpoint own, Endpoint peer) {
    Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return fail_errno("sock_diag socket", errno);
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(own.port);
    request.body.id.idiag_dport = htons(peer.port);
    request.body.id.idiag_src[0] = own.addr;
    request.body.id.idiag_dst[0] = peer.addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail_errno("sock_diag send", errno);
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    do {
        got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail_errno("sock_diag recv", errno);
    fd.reset();
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
            const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            return fail_errno("sock_diag lookup", code != 0 ? code : ENOENT);
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        // The answer may be the listening socket itself (its remote end blank) when the kernel has
        // not made the accepted socket yet: the same owner either way.
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(msg->id.idiag_sport) == own.port && msg->id.idiag_src[0] == own.addr)
            return SocketOwner{msg->idiag_uid, msg->idiag_inode, msg->idiag_state == TCP_LISTEN_STATE};
    }
    return fail_errno("sock_diag lookup", ENOENT);
}

// "0100007F:1F90": the address as the kernel prints the 32-bit value it holds (so it compares
// with s_addr read the same way), a colon, the port in hexadecimal.
bool parse_proc_endpoint(std::string_view text, Endpoint& out) {
    const auto colon = text.find(':');
    if (colon != 8 || text.size() != 13) return false;
    const auto addr = parse_unsigned_hex(text.substr(0, 8), std::numeric_limits<std::uint32_t>::max());
    const auto port = parse_unsigned_hex(text.substr(9, 4), std::numeric_limits<std::uint16_t>::max());
    if (!addr || !port) return false;
    out = {static_cast<std::uint32_t>(*addr), static_cast<std::uint16_t>(*port)};
    return true;
}

// The same lookup in /proc/net/tcp: "sl local rem st queues timer retrnsmt uid timeout inode ...".
Result<SocketOwner> owner_by_proc(Endpoint own, Endpoint peer) {
    Fd fd(::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail_errno("open /proc/net/tcp", errno);
    std::string table;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        table.append(chunk, static_cast<std::size_t>(n));
    }
    fd.reset();
    std::optional<SocketOwner> listener;
    std::size_t start = table.find('\n');  // past the heading
    while (start != std::string::npos && start + 1 < table.size()) {
        const std::size_t end = table.find('\n', start + 1);
        std::string_view line(table.data() + start + 1, (end == std::string::npos ? table.size() : end) - start - 1);
        start = end;
        std::string_view fields[10];
        std::size_t count = 0;
        while (count < 10) {
            const auto begin = line.find_first_not_of(' ');
            if (begin == std::string_view::npos) break;
            line.remove_prefix(begin);
            const auto blank = line.find(' ');
            fields[count++] = line.substr(0, blank);
            line = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
        }
        Endpoint local, remote;
        if (count < 10 || !parse_proc_endpoint(fields[1], local) || !parse_proc_endpoint(fields[2], remote)) continue;
        if (local.addr != own.addr || local.port != own.port) continue;
        // The connection's own line; failing that, as the kernel's own lookup does, the listening
        // socket's (state 0A, remote blank) from before the kernel made the accepted socket.
        const bool exact = remote.addr == peer.addr && remote.port == peer.port;
        const bool listening = fields[3] == "0A" && remote.addr == 0 && remote.port == 0;
        if (!exact && !listening) continue;
        // A uid too large for 32 bits is no uid (never taken as 0, which is root).
        const auto uid = parse_unsigned_decimal(fields[7], std::numeric_limits<std::uint32_t>::max());
        const auto inode = parse_unsigned_decimal(fields[9], std::numeric_limits<std::uint64_t>::max());
        if (!uid || !inode) continue;
        SocketOwner found;
        found.uid = static_cast<std::uint32_t>(*uid);
        found.inode = *inode;
        found.listening = fields[3] == "0A";
        if (exact) return found;
        listener = found;
    }
    if (listener) return *listener;
    return fail_errno("/proc/net/tcp lookup", ENOENT);
}

Result<SocketOwner> owner_of(Endpoint own, Endpoint peer) {
    auto owner = owner_by_netlink(own, peer);
    if (owner || owner.error().sys_errno == ENOENT) return owner;
    return owner_by_proc(own, peer);
}

// Whether one of the process's descriptors is the socket of this inode. Stops at the first match;
// a process whose descriptors cannot be listed (gone, another user's) holds none.
bool process_holds_socket(std::int64_t pid, std::uint64_t inode) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    char link[64];
    bool held = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == wanted) {
            held = true;
            break;
        }
    }
    ::closedir(dir);
    return held;
}

}  // namespace

Result<std::uint32_t> socket_peer_uid(const Socket& connection) {
    auto tuple = tuple_of(connection);
    if (!tuple) return std::unexpected(tuple.error());
    // The socket at the other end: its own end is our remote, its peer is our local end.
    auto owner = owner_of(tuple->remote, tuple->local);
    if (!owner) return std::unexpected(owner.error());
    return owner->uid;
}

Result<bool> loopback_listener_held_by(std::uint16_t port, std::int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    auto owner = owner_of({htonl(INADDR_LOOPBACK), port}, {0, 0});
    if (!owner) {
        if (owner.error().sys_errno == ENOENT) return false;  // nothing listens there
        return std::unexpected(owner.error());
    }
    if (!owner->listening || owner->inode == 0 || owner->uid != static_cast<std::uint32_t>(::geteuid())) return false;
    return process_holds_socket(pid, owner->inode);
}

Result<bool> peer_is_same_user(const Socket& connection) {
    auto owner = socket_peer_uid(connection);
    if (!owner) return std::unexpected(owner.error());
    return *owner == static_cast<std::uint32_t>(::geteuid());
}

}  // namespace talvo
