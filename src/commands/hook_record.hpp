// The members of a host hook record (one JSON object on standard input) that the session hooks read.
#pragma once

#include <cstddef>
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

// Follows the rest of a record from a point outside any text, `depth` objects and arrays deep, to
// the bracket that closes the outermost of them, looking only at quotes, backslashes and brackets:
// a backslash hides the byte after it, brackets inside texts do not count. Nothing is checked
// beyond that structure. The input comes in pieces, split anywhere.
class RecordEndFinder {
public:
    explicit RecordEndFinder(int depth) : m_depth(depth) {}
    // Reads on through the next piece: how many of its bytes the record still takes (up to and
    // including its closing bracket) once that bracket is met; none when the whole piece was read.
    std::optional<std::size_t> feed(std::string_view piece);

private:
    std::optional<std::size_t> feed_bytes(const char* begin, const char* end, const char* piece);
    std::optional<std::size_t> feed_blocks(const char* begin, const char* end, const char* piece);

    int m_depth;
    bool m_in_text = false;
    bool m_escaped = false;  // the next byte follows a backslash
};

// The calling session's own perch: the perch of the record's session id (which falls back to the
// host process), else the perch of the host process; only an id that passes validate_agent_id.
std::optional<std::string> hook_own_perch(const HookRecord& record);

}  // namespace talvo
