// A perch's listener that a test, or a helper program of a test, serves by hand: bound, registered
// and holding the perch's listening lock as Listener::bind leaves them, its socket resetting on
// close as a listener's does. Unlike a Listener it checks nothing of who connects, so that a push
// to it depends on the sender alone (the owner look of a connection takes seconds under an emulator
// on a loaded machine, longer than a sender waits for its confirmation).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/fabric/listener.hpp"
#include "common/fabric/registry.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/socket.hpp"

namespace talvo::test {

struct ServedListener {
    Socket socket;
    HolderLock lock;
    std::uint16_t port = 0;
};

// Throws where the socket cannot be bound or registered, or the lock is held by another.
inline ServedListener served_listener(const std::string& id) {
    const std::filesystem::path root = talvery_dir();
    auto socket = listen_loopback();
    if (!socket) throw std::runtime_error(socket.error().message);
    reset_on_close(*socket);
    const auto port = local_port(*socket);
    if (!port) throw std::runtime_error(port.error().message);
    if (auto registered = register_agent(id, loopback_address_text(*port), root); !registered)
        throw std::runtime_error(registered.error().message);
    auto lock = HolderLock::acquire(listening_lock_path(id, root), std::chrono::milliseconds(0));
    if (!lock) throw std::runtime_error(lock.error().message);
    return ServedListener{std::move(*socket), std::move(*lock), *port};
}

// The next connection of the listener, taken as a listener takes it (resetting on close until it is
// ended in order); none when nobody connected before the time-out.
inline std::optional<Socket> next_connection(const ServedListener& listener, std::chrono::milliseconds timeout) {
    if (!wait_readable(listener.socket, timeout).value_or(false)) return std::nullopt;
    auto connection = accept_connection(listener.socket);
    if (!connection) return std::nullopt;
    reset_on_close(*connection);
    return std::move(*connection);
}

}  // namespace talvo::test
