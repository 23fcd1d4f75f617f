// live stop: takes a live agent out of service, and what counts as a live agent for it and reboot.
//
// A live agent is an agent whose own flat perch records the state `live`, whose nested Psyche perch
// has a record (left by `live start`), or whose Psyche wrapper runs. Stopping one, in this order,
// holding the agent's lock (lock_agent_wrapper) as a start does:
// its Touch and its Spine ("ID-touch", "ID-spine"; each recorded process ended when it is the talvo
// process serving that perch, each perch soft-stopped), its running wrapper ended with its whole
// process tree (the pid file's judgement of running_wrapper_pid: nothing else is ever signalled),
// what is left of the turn group of a wrapper killed outright (end_turn_group_left_behind), the
// polls listening for its own perch and the process recorded there ended when they are the talvo
// processes serving that perch (end_perch_server), the
// own perch and the nested Psyche perch soft-stopped, the Psyche's flat `ready` and the pid file
// removed. Records, spools and context stay. Agent ids must have passed validate_agent_id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/fabric/stop_mark.hpp"
#include "platform/error.hpp"

namespace talvo {

// "NO_PERCH: {id} is not a live agent".
std::string not_live_agent_message(std::string_view agent_id);

bool is_live_agent(std::string_view agent_id);

// Stops the agent as described above and prints "✖ STOPPED:{id} (live agent)" as a status line.
// Errors: not_live_agent_message (nothing touched); "STOP_FAILED: …" when the lock was not had
// (nothing touched), or when the wrapper's tree (the pid file is then kept, so that the wrapper
// can be found again) or a process serving one of the agent's perches could not be ended (each
// named by end_perch_server's error; everything else is still done). `table` is the command's look
// at the process table, shared by every agent it stops.
Status stop_live_agent(std::string_view agent_id, StopTable& table);

// The live agents still in service (own perch `ready`, its recorded process alive, the nested
// Psyche perch `ready`, or the wrapper running), sorted by id.
std::vector<std::string> live_agents_in_service();

}  // namespace talvo
