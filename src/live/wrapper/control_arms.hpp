// Two arms of the wrapper's loop that take control messages out of the stream before they can
// become Psyche turns, and the handling of a dropped file.
//
// The forced-echo arm claims a valid FIRE_ECHO_COMMUNE_NOW control text (the SessionStart hook's,
// after the Self's session was cleared or compacted) and starts an echo commune of the prior
// session at once. The file-drop arm claims a valid file_drop envelope (the Self's listening poll
// announcing `{self_id}-commune.md` or `{self_id}-signoff.md` in the `.claude` folder of the Self's
// working directory): a commune drop is routed into the context files and given to the Psyche as
// one resumed turn, a signoff drop becomes the final turn and ends the loop.
//
// Each arm classifies (the whole wire prefix or envelope opening, ASCII case-insensitively),
// parses, logs and chooses; its dispatcher acts. A message that only looks like a control text
// (its parse fails) is claimed by neither arm: after a "payload parse failed (body_len={})" line,
// which never holds the text itself, it goes on to an ordinary turn. A miss logs nothing.
//
// A drop file is read once, whole, as UTF-8, through its resolved path (links followed), and only
// when that names a regular file called exactly `{self_id}-{kind}.md` in a folder named ".claude":
// any local sender can send a file_drop envelope, and the wrapper reads the file into the Psyche
// and deletes it. After a successful turn (a signoff always counts as one) the file is deleted
// only while it still holds the bytes that were read; the Self may have written a newer commune
// meanwhile, which then stays for its own announcement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo {

enum class FileDropOutcome : std::uint8_t {
    Miss,       // not a file_drop envelope, or one that did not parse
    Continue,   // the drop is dealt with (also when its file could not be read)
    BreakLoop,  // a signoff drop ran the final turn: the loop ends
};

class FireDispatcher {
public:
    virtual ~FireDispatcher() = default;
    // Starts the forced echo commune (not waited for).
    virtual void dispatch_force(std::string_view prior_session, bool forward_to_self, std::string_view source) const = 0;
    virtual void log_line(std::string_view text) const = 0;
};

class FileDropDispatcher {
public:
    virtual ~FileDropDispatcher() = default;
    // Never Miss.
    virtual FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) const = 0;
    virtual void log_line(std::string_view text) const = 0;
};

// True when the message was a valid FIRE_ECHO_COMMUNE_NOW control text and was dispatched.
bool handle_fire_echo_commune_arm(const FireDispatcher& dispatcher, std::string_view message);

FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& dispatcher, std::string_view message);

// The turns a drop runs and the log they write to, as the wrapper provides them.
class DropTurns {
public:
    virtual ~DropTurns() = default;
    // One resumed turn; its exit status, non-zero also when it could not be started or waited for.
    virtual int resume_session_with_exit(const std::string& envelope) const = 0;
    // The final turn; its result is not consulted.
    virtual void final_session(const std::string& envelope) const = 0;
    virtual void log_line(std::string_view text) const = 0;
};

// Reads, routes (commune), runs the turn and deletes the drop file of the Self `self_id`. Gives
// BreakLoop for a signoff drop, Continue for everything else (a missing, refused or unreadable
// file included, which runs no turn).
FileDropOutcome process_file_drop(std::string_view self_id, std::string_view kind, std::string_view path,
                                  const DropTurns& turns);

}  // namespace talvo
