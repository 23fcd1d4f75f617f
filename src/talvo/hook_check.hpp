// The PreToolUse hook: shows a Self session the messages still waiting in its spool.
//
// It runs before every tool call of every session, so it does as little as it can: no perch
// directory means nothing to show (nothing is created), the session cache usually answers the
// lookup without listing the perches, and a perch without spool.db is answered without opening
// SQLite. It never fails its host: every problem ends in printing nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The `session_id` text of a hook record; std::nullopt when the record does not read as a JSON
// object, has no such text member, or it is empty.
std::optional<std::string> hook_record_session_id(std::string_view record);

// The <talvo_messages> block for the calling session given its hook record, or the empty text
// when no perch of the session is found or nothing waits. Every row the drain marked delivered is
// in the block, also when the drain stopped part way. Never throws.
std::string hook_check_output(std::string_view record);

}  // namespace talvo
