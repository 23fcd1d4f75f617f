// The SessionStart hook (`plugin-session-start`), run by the host's plugin at every SessionStart
// event with the hook record on standard input. In this order, each step a no-op on any problem:
//   1. append the TALVO and LIVE lines to the session environment file (CLAUDE_ENV_FILE);
//   2. read the hook record;
//   3. append the TALVO_SESSION_ID line;
//   4. remember the session id that the caller's perch recorded before this event;
//   5. point the caller's perch at the new session id;
//   6. the version trampoline, 7. the settings sync;
//   8. after "clear" or "compact": print the re-orientation for the caller's perch, ask a live
//      agent's Psyche to distil the session that ended, and stop there;
//   9. on a plain "startup" outside every agent mode: print the agent picker;
//  10. the session-resume blocks.
// The home is made ready first (ensure_talvery_dir); where that fails, steps 4, 5 and 8 to 10 are
// left out and standard output holds only the <talvo_home_refused> block with the error.
// Standard output holds at most one JSON line (the picker or the re-orientation) ended by a line
// feed, then the resume blocks; standard error holds status lines only. The hook never fails.
//
// The hook record is a JSON object; only `session_id`, `source` and `agent_type` are read, each a
// text or null (null or missing: absent). A record that is not JSON, not an object, or gives one of
// these a value of another type or twice, is malformed and counts as empty; other members are
// ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

struct SessionStartRecord {
    std::optional<std::string> session_id;  // never empty
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
    bool operator==(const SessionStartRecord&) const = default;
};

// The three fields; none for an empty or malformed record.
std::optional<SessionStartRecord> read_session_start_record(std::string_view text);

struct AutoPickSourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
    bool operator==(const AutoPickSourceInput&) const = default;
};
// The record's source and agent type; both absent for an empty or malformed record.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view text);

// Which of the variables that keep the picker away are present (with a UTF-8 value, empty
// included): TALVO_HANDOFF_CHILD, QEL_TRAMPOLINE_GUARD, TALVO_ECHO_COMMUNE, TALVO_SKIP_RESUME,
// CLAUDE_CODE_TEAM_NAME.
struct AutoPickEnvSnapshot {
    bool handoff_child = false;
    bool trampoline_guard = false;
    bool echo_commune = false;
    bool skip_resume = false;
    bool team_name = false;
    static AutoPickEnvSnapshot capture();
    // One of them is present: the session is not a user's own.
    bool any() const { return handoff_child || trampoline_guard || echo_commune || skip_resume || team_name; }
};

// Only a plain "startup" outside every agent mode and without a perch of the host process.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src, bool has_perch);

// {"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":...}} as one compact
// line, the context being the picker's pick spec between <qel-live-auto-pick> lines.
std::string auto_pick_line(std::string_view spec_json);
void emit_auto_pick(std::string_view spec_json);

bool is_claude_uuid_shape(std::string_view text);

// FIRE_ECHO_COMMUNE_NOW prior_session={prior} forward_to_self=true source={source}; none unless
// the prior session id has the uuid shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior, std::string_view source);

// Sends that control message from the agent to its Psyche ("{id}-psyche"); a malformed prior id
// gives one "[FIRE-EC] ..." line instead, and a failed delivery is swallowed.
void dispatch_fire_echo_commune(std::string_view id, std::string_view prior, std::string_view source);

// The whole hook; always 0.
int run_session_start();

}  // namespace talvo
