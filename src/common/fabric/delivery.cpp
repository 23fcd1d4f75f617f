#include "common/fabric/delivery.hpp"

#include "common/fabric/frame.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

namespace talvo {

PushOutcome push_message(std::uint16_t port, std::string_view from, std::string_view body) {
    using std::chrono::steady_clock;
    auto connection = connect_loopback(port, steady_clock::now() + CONNECT_TIMEOUT);
    if (!connection) return PushOutcome::connect_failed;
    // A recorded port that another user's process holds now is no listener of ours: it gets
    // nothing of the message.
    if (auto same_user = peer_is_same_user(*connection); !same_user || !*same_user) {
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
        if (auto address = lookup_address(target, perch_root)) {
            // An address that does not parse keeps its row and sends the message to the spool.
            if (auto port = parse_loopback_address(*address)) {
                switch (push_message(*port, from, body)) {
                    case PushOutcome::delivered:
                        return {};
                    case PushOutcome::connect_failed:
                    case PushOutcome::stranger:
                        if (auto pid = lookup_pid(target, perch_root); pid && !is_process_alive(*pid))
                            (void)unregister_agent(target, *pid, perch_root);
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
