// The idle hook: when a live agent's Self session goes idle, it arms the agent's Psyche by
// refreshing the empty sentinel HOMEDIR/talvery/AGENT-psyche/.more-done (the Psyche's flat folder;
// its wrapper starts an echo commune once the sentinel is old enough). Everything here is silent.
#pragma once

#include <string_view>

#include "commands/hook_record.hpp"

namespace talvo {

// Writes the empty sentinel, creating or truncating it, unless one of these holds (tested in this
// order, nothing written before the last): TALVO_ECHO_COMMUNE is set and not empty (an echo
// commune's own turn); the agent's flat info.json is missing, unreadable or not a PerchRecord; its
// state is not live; its session_id is empty; the Psyche's flat `ready` is missing. The folder is
// never created. The id must already have passed validate_agent_id.
void drop_idle_sentinel(std::string_view agent_id);

// The members of the Notification hook record that hook_idle reads.
constexpr unsigned IDLE_HOOK_MEMBERS = HOOK_SESSION_ID | HOOK_NOTIFICATION_TYPE;

// `hook-idle`: given the Notification hook record, drops the sentinel for the session's own perch.
// A record whose notification_type is a text other than "idle_prompt" does nothing.
void hook_idle(const HookRecord& hook);

}  // namespace talvo
