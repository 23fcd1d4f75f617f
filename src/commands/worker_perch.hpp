// Worker perches: the perch a subagent of a Self session gets so that it can be addressed.
//
// A worker of agent AGENT has the id "AGENT-wN" and lives only in the nested folder
// HOMEDIR/talvery/AGENT/nested/AGENT-wN (inbox/, an empty `ready`, info.json with state and mode
// "working", pid 0, parent_id AGENT and the host's subagent id as agent_id). The last number handed
// out is kept in decimal, without a line feed, in HOMEDIR/talvery/AGENT/.working-counter; a missing
// or unusable counter counts as 0.
//
// Subagents of one session start at the same instant, so a number is claimed by creating the
// worker's folder exclusively: a number whose folder exists already is passed over for the next
// one. The counter is written after the claim.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/hook_record.hpp"

namespace talvo {

// Numbers, creates and records a worker perch of the agent; the worker id, or none when no perch
// was made (a counter at 4294967295 makes none and stays as it is). The agent id must already have
// passed validate_agent_id.
std::optional<std::string> spawn_worker_perch(std::string_view agent_id, const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& subagent_id);

// The members of the SubagentStart and SubagentStop hook records that the two hooks read.
constexpr unsigned SUBAGENT_HOOK_MEMBERS = HOOK_SESSION_ID | HOOK_AGENT_ID;

// `hook-subagent-start`: given the SubagentStart hook record, makes a worker of the session's own
// perch (a flat self perch that is not a worker), tells the agent with a [WORKING_PERCH_NOTICE]
// message from its own id, and answers the hook's compact JSON line (with its line feed). Empty
// when no worker was made.
std::string hook_subagent_start(const HookRecord& hook);

// `hook-subagent-stop`: given the SubagentStop hook record, soft-stops the working perches in the
// own perch's nested folder whose record carries the record's agent_id. Prints nothing.
void hook_subagent_stop(const HookRecord& hook);

}  // namespace talvo
