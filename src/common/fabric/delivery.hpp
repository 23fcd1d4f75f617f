// Delivery: the one way to send a message to a perch. A push over loopback TCP to the perch's
// listener when the registry names one, else (and whenever the push is not confirmed) the perch's
// spool. The caller learns only whether the message went one of these two ways.
//
// A push counts as delivered only when the listener closes the connection in order, which it does
// only once it has written the message's line out (see listener.hpp). A reset (the listener died
// before that, closed with the connection still in its backlog, or refused the frame) or no close
// within PUSH_CONFIRM_TIMEOUT sends the message to the spool; a sender that gives up resets the
// connection, so a listener that reads the frame late drops it. A listener that writes the line
// after its sender gave up gives a duplicate: delivery is at least once. Only a listening socket
// of this user's own, held by the process that the registry row names while that process holds
// this home's listening lock of the target (listener.hpp), is ever given a frame: a port that the
// recorded listener left and another process took (of any user, serving any perch or home, even
// one that was given the recorded pid as well), and the listener of the home a copy was made from,
// are no way to the target, since the frame itself names no target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// Bound of the frame write and, separately, of the wait for the listener's close after it.
inline constexpr std::chrono::milliseconds PUSH_CONFIRM_TIMEOUT{2000};

enum class PushOutcome {
    delivered,       // the listener wrote the message out and closed the connection in order
    connect_failed,  // no connection could be made
    stranger,        // the port is held by another user's socket or another process than the one named
                     // (or its owner could not be read); for deliver_body also: the one named does
                     // not hold the target's listening lock
    not_confirmed,   // connected, but the write failed or the listener did not confirm
};

// One push of one frame to 127.0.0.1:port, whose listening socket process `listener_pid` must hold
// (whose listening lock it holds is the caller's question).
PushOutcome push_message(std::uint16_t port, std::int64_t listener_pid, std::string_view from, std::string_view body);

// Delivers the body to the target perch with the sender as reply-to (none when empty). A payload
// above the frame limit goes straight to the spool, as does one whose recorded process does not
// hold this home's listening lock of the target. A registry row whose recorded process is gone
// and that could not be pushed to is deleted (that row only); a row whose pid is no 32-bit process
// id, or whose process still runs, stays. Success when the push was confirmed or the
// message was spooled; otherwise the spool's error (also for a target that check_perch_id
// refuses: there is no folder its spool could be in), and the message is in neither place.
// Stops the process only where the perch directory cannot be created or the clock reads before
// 1970.
Status deliver_body(std::string_view target, std::string_view from, std::string_view body);

// deliver_body with an empty sender.
Status deliver_body_anonymous(std::string_view target, std::string_view body);

}  // namespace talvo
