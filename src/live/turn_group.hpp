// The process group of the Psyche turn that a wrapper runs, recorded in its home, so that what the
// turn's program started can still be ended once the wrapper itself was killed.
//
// Each turn's program leads a process group of its own (POSIX). The wrapper writes the group's
// mark to wrapper_turn_path before the program runs and removes the record once the program has
// been reaped. A wrapper that ends by a signal it can catch ends the group itself (platform/spawn);
// one killed outright leaves the record behind, and the next `live start`, `live revive` or
// `live stop` of the agent ends what is left of the group: only once the wrapper that wrote the
// record is gone, and only while the group is still the one marked (end_marked_process_group).
//
// Format: one line of five decimal numbers, each after the first preceded by one blank: the
// wrapper's process id and start time (process_start_time), then the group, its session and its
// leader's start time (ProcessGroupMark). Anything else reads as no record. Windows writes none: a
// turn runs in a job that ends what it starts with the wrapper.
// Agent ids must have passed validate_agent_id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace talvo {

struct TurnGroupRecord {
    std::uint32_t wrapper = 0;
    std::uint64_t wrapper_start = 0;
    ProcessGroupMark group;
    bool operator==(const TurnGroupRecord&) const = default;
};

// Replaces the agent's record with this process's turn group.
Status record_turn_group(std::string_view agent_id, const ProcessGroupMark& group);

// The agent's record; none when it is missing or malformed.
std::optional<TurnGroupRecord> read_turn_group(std::string_view agent_id);

// Removes the agent's record when this process wrote it.
void forget_turn_group(std::string_view agent_id);

// Ends what is left of the recorded group of a wrapper that is gone (see above) and removes the
// record then; a record whose wrapper still runs is left as it is. True when a group was signalled.
bool end_turn_group_left_behind(std::string_view agent_id);

}  // namespace talvo
