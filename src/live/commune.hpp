// live commune: hands a context update from a Self to its own Psyche ("{id}-psyche"), pushed or
// spooled at once when the Psyche's flat perch is reachable, else put straight into the Psyche's
// spool when the Psyche has a perch record at all. Every successful commune moves the agent's
// commune cursor and refreshes the agent in the project's agent list (kind Commune); a commune
// that could be neither pushed nor stored is an error and moves nothing.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

struct CommuneOutcome {
    std::string psyche_id;
    bool live = false;  // handed to the delivery at once; false: put into the offline spool
    bool operator==(const CommuneOutcome&) const = default;
};

// The Psyche's flat perch holds `ready` and its record's numeric pid (else parent_pid) names a
// live process; a missing record or a text pid counts as reachable.
bool psyche_is_reachable(std::string_view psyche_id);

// The flat perch of the id holds info.json; for a Psyche id ("{agent}-psyche") the Psyche's nested
// perch under its agent counts as well (the record `live start` makes lies there).
bool perch_info_exists(std::string_view perch_id);

// Errors: "INVALID_ID: …", "empty commune body", "NO_PERCH:{psyche} has no perch (start a live
// session first)" and "SPOOL_FAILED: {psyche}: {reason}" when the envelope could be neither pushed
// nor stored; nothing is sent or written then.
Result<CommuneOutcome> commune_result(std::string_view agent_id, std::string_view body);

}  // namespace talvo
