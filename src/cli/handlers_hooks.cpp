// Handlers of the session hooks and the resume step: session-resume, hook-idle,
// hook-subagent-start, hook-subagent-stop and hook-prompt. Each reads one hook record on standard
// input and never fails its host: whatever goes wrong, it prints nothing and succeeds.

#include "cli/handlers.hpp"
#include "talvo/session_resume.hpp"

namespace talvo {

int handle(const SessionResumeCommand&) {
    try {
        run_session_resume();
    } catch (...) {
    }
    return 0;
}

}  // namespace talvo
