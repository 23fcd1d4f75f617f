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

// Shows the calling session, given its hook record, the <talvo_messages> block of what waits in
// its perch's spool: claims the waiting rows, hands the block to `write` (which answers whether
// it was written in full) and then marks delivered the messages the block shows whole; the rest
// (cut off by the size limit, or all of them when the write failed) stay pending, and the next
// call shows them. A message too long for any block is shown cut once, with the notice that
// names `poll`: it stays pending for the poll, which prints it whole, and no later block shows it
// again. Writes nothing when no perch of the session is found or nothing waits. Never throws.
void hook_check(std::string_view record, const std::function<bool(std::string_view)>& write);

// hook_check for a record whose session id was already read (std::nullopt: it had none, and the
// host process finds the perch).
void hook_check_session(const std::optional<std::string>& session_id,
                        const std::function<bool(std::string_view)>& write);

}  // namespace talvo
