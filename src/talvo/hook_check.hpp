// The PreToolUse hook: shows a Self session the messages still waiting in its spool.
//
// It runs before every tool call of every session, so it does as little as it can: no perch
// directory means nothing to show (nothing is created), the session cache usually answers the
// lookup without listing the perches, and a perch without spool.db is answered without opening
// SQLite. It never fails its host: every problem ends in printing nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The `session_id` text of a hook record; std::nullopt when the record does not read as a JSON
// object as far as that member, has no such text member, or it is empty. The record is parsed only
// up to its first top-level `session_id` member (what follows is not looked at).
std::optional<std::string> hook_record_session_id(std::string_view record);

// As hook_record_session_id for the record on standard input, which is read to its end in pieces
// (a writer must never meet a closed pipe) without being kept: memory stays small for a record of
// megabytes.
std::optional<std::string> read_hook_record_session_id();

// Shows the calling session, given its hook record, the <talvo_messages> block of what waits in
// its perch's spool: claims the waiting rows, hands the block to `write` (which answers whether
// it was written in full) and then marks delivered the messages the block shows whole; the rest
// (cut off by the size limit, or all of them when the write failed) stay pending. Writes nothing
// when no perch of the session is found or nothing waits. Never throws.
void hook_check(std::string_view record, const std::function<bool(std::string_view)>& write);

// hook_check for a record whose session id was already read (std::nullopt: it had none, and the
// host process finds the perch).
void hook_check_session(const std::optional<std::string>& session_id,
                        const std::function<bool(std::string_view)>& write);

}  // namespace talvo
