// The listener of a perch: a TCP socket on 127.0.0.1 with a port the system picked, recorded in
// the registry under the perch id so that senders can push messages to it, one frame per
// connection. One process and one thread own it.
//
// A sender counts its push as delivered only when the listener ends the connection in order, and
// the listener does that only once its owner has written the message out (PushedMessage::confirm).
// Until then every way the connection can end is a reset: the listening socket and each accepted
// connection reset on close from the start, so a listener that dies at any point before the
// confirmation (killed, crashed, stopped past the sender's patience) leaves the message with its
// sender, which spools it. Only connections from this user's own sockets are taken.
//
// While bound, the listener holds the listening lock of its perch: a HolderLock (platform/files.hpp)
// on `.listening-ID.lock` in the perch directory of its home, which says which processes hold it.
// Every listener of the perch holds it shared from the start of its bind on (a poll that registers
// its perch, from before its record names it), and one at a time exclusively: one that binds while
// an older one holds it so takes the exclusive hold over at a wait once the older one let go. A
// push goes only to a process that holds this home's lock of its target, and a stop ends every
// poll that holds it and no other: a copy of the home copies the file but not the lock, and a
// process that was given a dead listener's pid and port (another perch's listener, say) holds no
// lock of that perch. A process that a stop found running before it looked for the lock's holders
// does not listen once it holds the lock (stop_mark.hpp), so a stop leaves no listener behind that
// was still on its way to the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fabric/frame.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/socket.hpp"

namespace talvo {

// The lock file a listener of the perch id holds in the perch directory `perch_root`.
std::filesystem::path listening_lock_path(std::string_view perch_id, const std::filesystem::path& perch_root);

// True when process `pid` holds the listening lock of the perch id in `perch_root`, shared or
// exclusively; false too when that cannot be told.
bool holds_listening_lock(std::string_view perch_id, const std::filesystem::path& perch_root, std::int64_t pid);

// The process that holds the listening lock of the perch id in `perch_root` exclusively; none when
// nobody does or that cannot be told.
std::optional<std::uint32_t> listening_lock_holder(std::string_view perch_id, const std::filesystem::path& perch_root);

// Every process among `candidates` (the ids of a process table the caller read) that holds the
// listening lock of the perch id in `perch_root`, shared or exclusively (lock_holders); an error
// when that cannot be told.
Result<std::vector<std::uint32_t>> listening_lock_holders(std::string_view perch_id,
                                                          const std::filesystem::path& perch_root,
                                                          std::span<const std::uint32_t> candidates);

// The perch ids of the listening locks in the perch directory `perch_root`, ascending: the ID of each
// `.listening-ID.lock` there that validate_perch_id accepts (any other name is passed over, never
// made a path). Empty when the folder cannot be listed; the listing stops where reading it fails.
std::vector<std::string> listening_lock_ids(const std::filesystem::path& perch_root);

// The longest single wait of blocking_until when the owner sets none.
inline constexpr std::chrono::milliseconds DEFAULT_ACCEPT_TIMEOUT{500};
// How long an accepted connection may take to deliver its whole frame before it is dropped.
inline constexpr std::chrono::milliseconds FRAME_READ_TIMEOUT{2000};

// One message taken from a connection whose sender still waits to hear that it arrived.
class PushedMessage {
public:
    PushedMessage(Message message, Socket connection)
        : m_message(std::move(message)), m_connection(std::move(connection)) {}
    PushedMessage(PushedMessage&&) noexcept = default;
    PushedMessage& operator=(PushedMessage&&) noexcept = default;

    // The message as parse_payload reads the frame's payload.
    const Message& message() const { return m_message; }

    // Tells the sender that the message is in hand for good: ends the connection in order. Call it
    // only once the message's line has been written out in full. An error when the sender gave up
    // waiting before (it keeps the message, so what was written is a duplicate) or the end could
    // not be sent; either way the connection is closed. A second call does nothing.
    Status confirm();

    // Without confirm() the destructor only closes the connection, which resets it: the sender
    // keeps the message (the last-resort answer for a message that is not written out).
    ~PushedMessage() = default;

private:
    Message m_message;
    Socket m_connection;
};

class Listener {
public:
    // Takes the listening lock shared (`held`, when given, is that hold taken ahead by hold_lock),
    // binds, reads the bound port and registers the id in talvery_dir()'s registry with this
    // process's id, then takes the lock exclusively when no other listener holds it so (without
    // waiting: it tries again at each wait; a listener that cannot take the lock at all works all
    // the same, its messages spooled). So a stop that finds the process registered finds it
    // holding the lock too. Writes no perch file beyond that lock file. Errors: the perch-id
    // refusal or check_own_folder's error for a perch folder that is not the user's own (nothing
    // is bound), "STOPPED_BEFORE_START: " when the perch's stop mark (stop_mark.hpp), read once
    // the lock is held, names this process (nothing is bound or registered), "Failed to bind TCP
    // listener: {}", "Failed to get local address: {}" or "Failed to register address: {}"; the
    // socket is closed and the lock let go before any error is returned.
    static Result<Listener> bind(std::string_view perch_id, std::optional<std::chrono::milliseconds> accept_timeout,
                                 HolderLock held = {});

    // The listening lock of the perch id held shared, for an owner that must hold it before
    // anything names its process as the perch's listener (its perch record): a stop that finds
    // the process named then finds it holding the lock, and ends it. The hold goes to bind.
    // Errors: the perch-id refusal, check_own_folder's error for a perch folder that is not the
    // user's own (a missing one is fine: the owner makes it), the lock's own, or
    // "STOPPED_BEFORE_START: " as bind gives it (the lock is let go then).
    static Result<HolderLock> hold_lock(std::string_view perch_id);

    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Unless keep_perch_state() was called, deletes this process's registry row of the id and, while
    // the perch's info.json still names this process, rewrites it with pid "BUSY" from its typed
    // form (members unknown to this version are dropped; a missing or unreadable record, or one
    // that names another process by now, is left alone); then closes the socket,
    // which resets connections still waiting in the backlog. The socket is closed whatever failed;
    // the error is the first failure ("Failed to remove the registry row: {}", "Failed to mark the
    // perch record busy: {}"). A second close does nothing. Every owner closes on each way out,
    // its early returns and exceptions included.
    [[nodiscard]] Status close();
    // Only closes the socket (resetting what waits in its backlog) and releases the listening lock:
    // the registry row and the record stay as they are, since close() is what takes the perch down.
    ~Listener();

    // Takes the listening lock first, as bind() does, when this listener does not hold it
    // exclusively yet.
    // Waits once, for the smaller of the accept time-out and the time left until the deadline
    // (0 when it passed: a pending connection is still served). When a connection is pending, takes
    // it, and when its other end belongs to this user, reads one frame (waiting at most
    // FRAME_READ_TIMEOUT for it) and returns its message (parse_payload) unconfirmed. None on a time-out and on any failure;
    // a connection whose frame is not taken (a stranger's, a refused frame, a sender that already
    // gave up) is reset, so that its sender knows to keep the message.
    std::optional<PushedMessage> blocking_until(Deadline deadline);

    // Makes the close leave the registry row and info.json exactly as they are.
    void keep_perch_state() { m_keep = true; }

    const std::string& perch_id() const { return m_perch_id; }
    std::uint16_t port() const { return m_port; }
    bool holds_lock_exclusively() const { return m_lock.exclusive(); }

private:
    Listener() = default;
    void take_shared_lock();
    void take_lock();

    std::string m_perch_id;
    std::filesystem::path m_perch_root;
    std::filesystem::path m_perch;  // the flat perch folder, whose record the close rewrites
    std::optional<std::chrono::milliseconds> m_accept_timeout;
    Socket m_socket;
    HolderLock m_lock;
    std::uint16_t m_port = 0;
    bool m_keep = false;
};

}  // namespace talvo
