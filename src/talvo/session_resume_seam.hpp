// Where the SessionStart hook hands over to the session-resume step.
#pragma once

#include <string_view>

namespace talvo::session_resume_seam {

// Prints the re-orientation line for the perch.
void inject_reorientation(std::string_view id, bool live);
// The session-resume step with the hook record.
void run_with_input(std::string_view input);

}  // namespace talvo::session_resume_seam
