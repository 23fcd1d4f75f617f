// The messaging commands: setup, send (and its alias deliver), reply, ring.
#pragma once

#include <optional>
#include <string>

namespace talvo {

// Registers the perch ID (info.json, ready, inbox). The recorded pid is the host process of the
// calling session (else our parent), so the perch stays online while that session lives.
int run_setup(const std::string& id, const std::string& mode);

struct SendOptions {
    std::string target;
    std::optional<std::string> from;
    // The sender recorded in the message, where the recipient's reply goes; wins over `from`.
    std::optional<std::string> reply_to;
    bool deferred = false;
};

// Reads the body from standard input to its end (trailing CR/LF removed); an empty body is refused.
int run_send(const SendOptions& options);

// The same as `send SENDER MY_ID`.
int run_reply(const std::string& sender, const std::optional<std::string>& my_id);

// Sends, then waits on the caller's own perch for the first message from the target and prints
// it as an event line. Other messages that arrive meanwhile go back to the spool.
int run_ring(const std::string& target, const std::optional<std::string>& from);

}  // namespace talvo
