// The files that the Psyche wrapper and the live commands both name:
//   HOMEDIR/logs/psyche-wrapper-SELF_ID.log   the wrapper's log, one per agent, so that a wrapper
//                                            and its successor at a hand-off append to one file
//   talvery/.psyche-wrapper-SELF_ID.pid      the running wrapper's process id in decimal
//   talvery/.psyche-wrapper-SELF_ID.lock     held while the agent is started, revived or stopped
//   talvery/.psyche-wrapper-SELF_ID.turn     the process group of the turn the wrapper runs
//                                            (live/turn_group)
// The id must have passed validate_agent_id.
#pragma once

#include <filesystem>
#include <string_view>

namespace talvo {

// The wrapper's log line, followed by the program and the reason, when no Psyche session could be
// started; `live start` looks for it to say why.
inline constexpr std::string_view PSYCHE_START_FAILED_LINE = "Psyche start failed: ";

// The log folder, HOMEDIR/logs; creates nothing.
std::filesystem::path wrapper_log_dir();
// The log of the agent's wrapper; creates nothing.
std::filesystem::path wrapper_log_path(std::string_view self_id);
// The pid file of the agent's wrapper (creates the perch directory, as every talvery path does).
std::filesystem::path wrapper_pid_path(std::string_view self_id);
// The lock file beside the pid file (creates the perch directory likewise).
std::filesystem::path wrapper_lock_path(std::string_view self_id);
// The record of the wrapper's running turn, beside the pid file.
std::filesystem::path wrapper_turn_path(std::string_view self_id);

}  // namespace talvo
