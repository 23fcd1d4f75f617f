// live list-psyches and live clear-psyche: the Psyche wrappers' pid files, and the Psyche's
// hand-off state. Agent ids must have passed validate_agent_id.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

// One line per pid file, sorted by agent id: "RUNNING:{agent}-psyche pid={pid}" while that process
// is the agent's wrapper (running_wrapper_pid), else "STALE:{agent}-psyche pid={pid}".
std::string list_psyches();

// Removes the Psyche's wrapper-state.json (flat and nested folder) and its .more-done; the stored
// context, spool and records stay. While the wrapper runs: "PSYCHE_RUNNING: {agent}-psyche runs as
// pid {pid}; stop it first with `live stop {agent}`" and nothing is touched.
Status clear_psyche(std::string_view agent_id);

}  // namespace talvo
