// The supervisor pair of a live agent ID: the Spine ("ID-spine", `_spine-wrapper`) and the Touch
// ("ID-touch", `_touch-wrapper`), each with a flat perch of its own (state spine / touch, its own
// pid, `ready`) and, from its start, a hold on its perch's serving lock (perch_process), each
// running until its `ready` goes or it is stopped.
//
// The Touch looks at the agent's wrapper pid file every TALVO_TOUCH_INTERVAL_SECS seconds (30 when
// unset or not a whole number) and, once per death, tells the Spine "PSYCHE_DEAD: ID-psyche"; it
// ends within a loop step once the Spine's perch is offline (its `ready` gone or its process dead). The Spine listens like a poll (pushed frames and its
// spool), starts the Touch unless the Touch's perch is online, and passes a death notice for its
// agent's Psyche on to the agent as a death notice of its own, "PSYCHE_DEAD: ID-psyche", a line
// feed and "its wrapper is not running; revive it with $LIVE revive ID"; when it ends it soft-stops
// the Touch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

// The agent of a Spine/Touch pair: both ids must be "{ID}-spine" and "{ID}-touch" of one valid ID;
// otherwise "INVALID_ID: …".
Result<std::string> spine_pair_agent(std::string_view spine_id, std::string_view touch_id);

// What the Spine tells the agent about its dead Psyche; extract_psyche_dead_id reads the Psyche's
// id back from it.
std::string psyche_dead_notice_for_self(std::string_view agent_id);

// The loops; each returns the exit status.
int run_spine_wrapper(std::string_view spine_id, std::string_view touch_id);
int run_touch_wrapper(std::string_view spine_id, std::string_view touch_id);

// Starts the agent's Spine detached unless its perch is online. Gives the Spine's pid (the
// recorded one when it already runs) or "INVALID_ID: …" / "SPAWN_FAILED: …".
Result<std::uint32_t> boot_spine(std::string_view agent_id);

}  // namespace talvo
