#include "talvo/session_resume_seam.hpp"

namespace talvo::session_resume_seam {

// The session-resume step is not part of this build yet: both print nothing.
void inject_reorientation(std::string_view, bool) {}
void run_with_input(std::string_view) {}

}  // namespace talvo::session_resume_seam
