// What the Psyche model is given for one turn. It never sees <EVENT framing: every message goes
// through compose_llm_prompt_from_envelope, which turns an envelope into a short header and its
// body decoded once (producers escape a body once), so a body that holds envelope or context
// tags reads as prose and cannot reframe the prompt.
//
// Prompt of a well-formed envelope (no line feed after the body):
//   Inbound {type} envelope at {timestamp}:
//     machine: {machine}
//     project: {project}
//     branch: {branch}
//     head_sha: {head_sha}
//
//   {decoded body}
// Missing attributes read "EVENT", "(no timestamp)" and "(unknown)"; other attributes are left out.
//
// Outstanding-alarms block, appended to resumed and final turns (empty when no alarm is due later):
//   \n[PASSIVE_CONTEXT kind="OUTSTANDING_PULSES"]\n
//     epoch {epoch}: {quoted message}\n      (one per future alarm, in list order)
//   File path: {alarm file}\n[/PASSIVE_CONTEXT]\n
#pragma once

#include <string>
#include <string_view>

#include "common/context/context_router.hpp"

namespace talvo {

// The prompt for a message. A text that does not begin with "<EVENT" after its leading white
// space comes back unchanged; so does a malformed envelope (no ">" after the tag, no "</EVENT>",
// or the closer inside the tag), after a "[STDIN] malformed envelope, passing through raw (...)"
// line on standard error. The body runs from the first ">" to the last "</EVENT>"; whatever
// follows the closer is dropped.
std::string compose_llm_prompt_from_envelope(std::string_view message);

// The commune envelope for a dropped commune file (the same form `live commune` sends).
std::string compose_commune_payload(std::string_view timestamp, std::string_view stamp_attrs, std::string_view body);

// The one-line summary that names a routed payload in commits: the first line (split at line
// feeds) that is not empty once trimmed of Unicode white space, cut to 80 code points; `label`
// when there is none ("commune-inbound" for a dropped commune).
std::string route_summary(std::string_view body, std::string_view label);

// Routes a dropped commune's body into the agent's context files before the Psyche sees it:
// route_two_slice_with_precedence with the label "commune-inbound", the body's route_summary and
// the source ("direct" for drops). Every problem is inside the outcome.
RouteOutcome route_inbound_commune_body(std::string_view self_id, std::string_view body, std::string_view source);

// The outstanding-alarms block of an agent, from its alarm list, with the alarms due strictly
// after the current second. Empty text for a missing, unreadable, non-array or empty list, for a
// list with no future alarm, and for an id that is not a valid agent id. Reads only.
std::string compose_passive_context(std::string_view self_id);

}  // namespace talvo
