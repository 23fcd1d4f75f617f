// The members of a host hook record (one JSON object on standard input) that the session hooks read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

struct HookRecord {
    std::optional<std::string> session_id;         // absent when missing, not a text or empty
    std::optional<std::string> agent_id;           // the subagent's id; likewise
    std::optional<std::string> notification_type;  // absent when missing or not a text
};

// Which of those members a hook reads (a set of flags).
enum HookMembers : unsigned {
    HOOK_SESSION_ID = 1u << 0,
    HOOK_AGENT_ID = 1u << 1,
    HOOK_NOTIFICATION_TYPE = 1u << 2,
    HOOK_ALL_MEMBERS = HOOK_SESSION_ID | HOOK_AGENT_ID | HOOK_NOTIFICATION_TYPE,
};

// The wanted top-level members of a record. Records carry whole tool inputs and prompts, so the
// text is read as a stream and never built into a value: reading stops once every wanted member
// was met (the first member of a name counts) and at the first fault; what was read until then
// stands. A text that is no JSON object has none.
HookRecord read_hook_record(std::string_view text, unsigned wanted = HOOK_ALL_MEMBERS);

// As read_hook_record for the record on standard input, which is read to its end in pieces (a
// writer must never meet a closed pipe) without being kept: memory stays small for a record of
// megabytes.
HookRecord read_standard_input_hook_record(unsigned wanted);

// The calling session's own perch: the perch of the record's session id (which falls back to the
// host process), else the perch of the host process; only an id that passes validate_agent_id.
std::optional<std::string> hook_own_perch(const HookRecord& record);

}  // namespace talvo
