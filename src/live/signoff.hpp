// live signoff: ends a live agent's session in good order.
//
// With a Psyche whose flat perch is ready, the Psyche gets the INIT_SIGNOFF envelope (the agent's
// current context and the optional final commune), the final commune is routed into the agent's
// context files, the commune cursor moves, the signoff goes into the sessions ledger and the
// tracked record, and the agent's orphaned worker perches are swept. Without such a Psyche (none,
// or its perch not ready) the final commune is still routed into the agent's context files; the
// rest of that path is left out. Unless the envelope could be
// neither pushed nor stored, the process recorded in the agent's own perch is then ended in every
// case (only when its arguments show that it is the talvo process serving that perch, and never
// the caller or one of its ancestors) and the perch is soft-stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context/context_router.hpp"
#include "platform/error.hpp"

namespace talvo {

struct SignoffOutcome {
    bool stopped = true;
    bool has_psyche = false;
    bool operator==(const SignoffOutcome&) const = default;
};

// The HAS_PSYCHE word: absent, "true", "1", "yes" (any letter case) set the flag; "false", "0",
// "no" clear it; anything else is "INVALID_HAS_PSYCHE: {word} (expected true/false, 1/0 or yes/no)".
Result<bool> parse_has_psyche(const std::optional<std::string>& word);

// Routes the final commune (both slices under the "direct" precedence marker) and prints the two
// "[FILE-DROP]" lines of its outcome.
RouteOutcome route_two_slice_signoff(std::string_view agent_id, std::string_view final_commune);

// Waits for the Psyche's published session and enters the signoff in the sessions ledger and the
// tracked record; without a session only the reader's warning is printed.
void emit_signoff_trigger(std::string_view agent_id, std::string_view psyche_id);

// Signs the agent off as described above. Errors: an id that validate_agent_id refuses
// ("INVALID_ID: ..."), a final commune that could not be stored whole (blank: "empty final commune
// body ..."; a slice whose body is blank: "empty <live-context> slice in the final commune body
// ...", likewise for <project-context>; a project slice while no project resolves for the agent as
// the router resolves it:
// "CONTEXT_WRITE_FAILED: {id}: ... nothing was signed off") and an INIT_SIGNOFF that could be
// neither pushed nor stored ("SPOOL_FAILED: {psyche}: {reason}"), all of which touch nothing; and
// a final commune that could not be written into the context files ("CONTEXT_WRITE_FAILED: {id}:
// {reason}"), or a listening poll of the agent's perch that could not be ended ("STOP_FAILED: "
// and end_perch_server's error, which names it), given once every other step of the signoff has
// run.
Result<SignoffOutcome> signoff_result(std::string_view agent_id, bool has_psyche,
                                      const std::optional<std::string>& final_commune);

}  // namespace talvo
