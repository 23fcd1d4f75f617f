// The listener of a perch: a TCP socket on 127.0.0.1 with a port the system picked, recorded in
// the registry under the perch id so that senders can push messages to it, one frame per
// connection. One process and one thread own it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fabric/frame.hpp"
#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace talvo {

// The longest single wait of blocking_until when the owner sets none.
inline constexpr std::chrono::milliseconds DEFAULT_ACCEPT_TIMEOUT{500};
// How long an accepted connection may take to deliver its whole frame before it is dropped.
inline constexpr std::chrono::milliseconds FRAME_READ_TIMEOUT{2000};

class Listener {
public:
    // Binds, reads the bound port and registers the id in talvery_dir()'s registry with this
    // process's id. Writes no perch file. Errors: the perch-id refusal (nothing is bound),
    // "Failed to bind TCP listener: {}", "Failed to get local address: {}" or
    // "Failed to register address: {}"; the socket is closed before any error is returned.
    static Result<Listener> bind(std::string_view perch_id, std::optional<std::chrono::milliseconds> accept_timeout);

    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Unless keep_perch_state() was called, deletes this process's registry row of the id and
    // rewrites the perch's info.json with pid "BUSY" (a missing or unreadable record is left
    // alone); then closes the socket, which resets connections still waiting in the backlog. The
    // socket is closed whatever failed; the error is the first registry or file error. A second
    // close does nothing.
    Status close();
    // The last resort for an early return: closes as close() does, ignoring its errors.
    ~Listener();

    // Waits once, for the smaller of the accept time-out and the time left until the deadline
    // (0 when it passed: a pending connection is still served). When a connection is pending, takes
    // it, reads one frame (waiting at most FRAME_READ_TIMEOUT for it) and returns its message
    // (parse_payload). None on a time-out and on any failure; a connection whose frame is not
    // taken is reset, so that its sender knows to keep the message.
    std::optional<Message> blocking_until(Deadline deadline);

    // Makes the close leave the registry row and info.json exactly as they are.
    void keep_perch_state() { m_keep = true; }

    const std::string& perch_id() const { return m_perch_id; }
    std::uint16_t port() const { return m_port; }

private:
    Listener() = default;
    Status mark_perch_busy() const;

    std::string m_perch_id;
    std::filesystem::path m_perch_root;
    std::filesystem::path m_record_path;
    std::optional<std::chrono::milliseconds> m_accept_timeout;
    Socket m_socket;
    std::uint16_t m_port = 0;
    bool m_keep = false;
};

}  // namespace talvo
