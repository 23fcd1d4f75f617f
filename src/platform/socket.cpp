// What the loopback sockets do alike on every platform, on top of the per-platform reads.
#include "platform/socket.hpp"

namespace talvo {

Status read_exact(const Socket& socket, std::span<char> buffer, Deadline deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = read_some(socket, buffer.subspan(done), deadline);
        if (!n) return std::unexpected(n.error());
        done += *n;
    }
    return {};
}

}  // namespace talvo
