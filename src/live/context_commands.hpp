// The live commands over an agent's context memory: psyche-download, amend-signoff and
// suppress-drift. Each takes the words of its command line and returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvo {

// The agent the calling session's perch belongs to (find_own_perch): a nested Psyche or worker
// perch stands for the agent that owns it. None when the session has no perch.
std::optional<std::string> own_agent_id();

// Prints the agent's download payload unchanged on standard output (status 0). The agent is the
// given id, else the calling session's perch, a Psyche or worker perch standing for its agent
// ("NO_PERCH: no active perch belongs to this session" and status 1 without one). No payload, and
// a given id that validate_agent_id refuses (nothing is touched for it): "NO-CONTEXT:{id} (no
// stored context)" on standard error, status 1.
int run_psyche_download(const std::optional<std::string>& self_id);

// Amends the agent's live context with the words joined by single blanks; prints the status line
// "✎ AMENDED:{id}" (status 0), or the error text (status 1).
int run_amend_signoff(const std::string& self_id, const std::vector<std::string>& words);

// Writes the drift suppression marker of the pair; prints "✔ DRIFT_SUPPRESSED:{id}:{project}"
// (status 0), or the error text (status 1).
int run_suppress_drift(const std::string& self_id, const std::string& project);

}  // namespace talvo
