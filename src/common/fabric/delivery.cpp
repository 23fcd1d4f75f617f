#include "common/fabric/delivery.hpp"

#include "common/fabric/frame.hpp"
#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace talvo {

PushOutcome push_message(std::uint16_t port, std::int64_t listener_pid, std::string_view from, std::string_view body) {
    using std::chrono::steady_clock;
    auto connection = connect_loopback(port, steady_clock::now() + CONNECT_TIMEOUT);
    if (!connection) return PushOutcome::connect_failed;
    // A recorded port that another process holds now (another user's, or another listener of ours
    // that was given the port after the recorded one ended) gets nothing of the message. Asked once
    // connected: the connection waits in the backlog of the socket that listens now, and should that
    // socket close, it is reset and the push fails.
    if (auto held = loopback_listener_held_by(port, listener_pid); !held || !*held) {
        reset_on_close(*connection);
        return PushOutcome::stranger;
    }
    if (write_message(*connection, from, body, steady_clock::now() + PUSH_CONFIRM_TIMEOUT) &&
        wait_peer_close(*connection, steady_clock::now() + PUSH_CONFIRM_TIMEOUT) == PeerEnd::closed)
        return PushOutcome::delivered;
    reset_on_close(*connection);
    return PushOutcome::not_confirmed;
}

Status deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    const auto perch_root = talvery_dir();
    // An id that cannot name a perch folder has neither a listener nor a spool.
    if (auto checked = check_perch_id(target); !checked) return checked;
    if (payload_size(from, body) <= MAX_FRAME_PAYLOAD) {
        if (auto row = lookup_row(target, perch_root)) {
            // An address that does not parse keeps its row and sends the message to the spool.
            if (auto port = parse_loopback_address(row->address)) {
                // Only a listener that holds this home's listening lock of the target serves it
                // here; asked first, since it costs no connection.
                const auto outcome = holds_listening_lock(target, perch_root, row->pid)
                                         ? push_message(*port, row->pid, from, body)
                                         : PushOutcome::stranger;
                switch (outcome) {
                    case PushOutcome::delivered:
                        return {};
                    case PushOutcome::connect_failed:
                    case PushOutcome::stranger:
                        // A row whose pid is no process id at all is kept, as is one whose
                        // process still runs.
                        if (auto pid = recorded_pid(row->pid); pid && !is_process_alive(*pid))
                            (void)unregister_agent(target, row->pid, perch_root);
                        break;
                    case PushOutcome::not_confirmed:
                        break;
                }
            }
        }
    }
    return spool_message(target, from, body, perch_root);
}

Status deliver_body_anonymous(std::string_view target, std::string_view body) {
    return deliver_body(target, "", body);
}

}  // namespace talvo
