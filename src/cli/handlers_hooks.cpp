// Handlers of the session hooks and the resume step: session-resume, hook-idle,
// hook-subagent-start, hook-subagent-stop and hook-prompt. Each reads one hook record on standard
// input and never fails its host: whatever goes wrong, it prints nothing and succeeds.

#include <string>
#include <string_view>

#include "cli/handlers.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "talvo/hook_prompt.hpp"
#include "talvo/hook_record.hpp"
#include "talvo/idle_hook.hpp"
#include "talvo/session_resume.hpp"
#include "talvo/worker_perch.hpp"

namespace talvo {
namespace {

bool write_out(std::string_view text) {
    return text.empty() || write_standard_output(text).has_value();
}

// Runs the hook's body; whatever it throws, the host sees success.
template <class Body>
int as_hook(Body&& body) {
    try {
        ignore_sigpipe();  // a reader that went away is a failed write, not the end of us
        body();
    } catch (...) {
    }
    return 0;
}

}  // namespace

int handle(const SessionResumeCommand&) {
    return as_hook([] { run_session_resume(); });
}

int handle(const HookIdleCommand&) {
    return as_hook([] { hook_idle(read_standard_input_hook_record(IDLE_HOOK_MEMBERS)); });
}

int handle(const HookSubagentStartCommand&) {
    return as_hook([] { (void)write_out(hook_subagent_start(read_standard_input_hook_record(SUBAGENT_HOOK_MEMBERS))); });
}

int handle(const HookSubagentStopCommand&) {
    return as_hook([] { hook_subagent_stop(read_standard_input_hook_record(SUBAGENT_HOOK_MEMBERS)); });
}

int handle(const HookPromptCommand&) {
    return as_hook([] { hook_prompt(read_standard_input_hook_record(HOOK_SESSION_ID).session_id, write_out); });
}

}  // namespace talvo
