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

// The record's top-level members; a text that does not read as a JSON object has none.
HookRecord read_hook_record(std::string_view text);

// The calling session's own perch: the perch of the record's session id (which falls back to the
// host process), else the perch of the host process; only an id that passes validate_agent_id.
std::optional<std::string> hook_own_perch(const HookRecord& record);

}  // namespace talvo
