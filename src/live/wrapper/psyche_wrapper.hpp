// `_psyche-wrapper SELF_ID PERIOD GEN SESSION_NAME PULSE_PSYCHE`: the Psyche wrapper process.
#pragma once

#include <cstdint>
#include <string>

namespace talvo {

// Refuses a SELF_ID that is no agent id ("INVALID_ID: …", 1); the pulse choice is on exactly for
// "1". Holds this home's serving lock of the Psyche's perch (common/records/perch_process) for its
// whole run; one it cannot hold ends it with 1 at once, logged as a failed Psyche start. Runs the
// wrapper until its loop ends and logs "wrapper exiting status={}" last: 0 after a signoff, an
// orphan or a missing `ready`, 1 after a poll that could not start or too many empty polls in a
// row.
int run_psyche_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name, const std::string& pulse_psyche);

}  // namespace talvo
