// The session hooks and the resume step: session-resume, hook-idle,
// hook-subagent-start, hook-subagent-stop and hook-prompt. Each reads one hook record on standard
// input and never fails its host: whatever goes wrong, it prints nothing and succeeds. The
// dispatcher prepares no home for them: each looks for the perch directory itself.

#include <string>
#include <string_view>

#include "cli/command_tree.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "commands/hook_prompt.hpp"
#include "commands/hook_record.hpp"
#include "commands/idle_hook.hpp"
#include "commands/session_resume.hpp"
#include "commands/worker_perch.hpp"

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

struct SessionResumeCommand final : CommandValue {
    static constexpr std::string_view NAME = "session-resume";
    static constexpr const char* ABOUT = "Resume a session";
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override {
        return as_hook([] { run_session_resume(); });
    }
};

struct HookSubagentStartCommand final : CommandValue {
    static constexpr std::string_view NAME = "hook-subagent-start";
    static constexpr const char* ABOUT = "Hidden: SubagentStart hook handler (reads stdin JSON)";
    static constexpr Shown SHOWN = Shown::hidden;
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override {
        return as_hook(
            [] { (void)write_out(hook_subagent_start(read_standard_input_hook_record(SUBAGENT_HOOK_MEMBERS))); });
    }
};

struct HookSubagentStopCommand final : CommandValue {
    static constexpr std::string_view NAME = "hook-subagent-stop";
    static constexpr const char* ABOUT = "Hidden: SubagentStop hook handler (reads stdin JSON)";
    static constexpr Shown SHOWN = Shown::hidden;
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override {
        return as_hook([] { hook_subagent_stop(read_standard_input_hook_record(SUBAGENT_HOOK_MEMBERS)); });
    }
};

struct HookIdleCommand final : CommandValue {
    static constexpr std::string_view NAME = "hook-idle";
    static constexpr const char* ABOUT = "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)";
    static constexpr Shown SHOWN = Shown::hidden;
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override {
        return as_hook([] { hook_idle(read_standard_input_hook_record(IDLE_HOOK_MEMBERS)); });
    }
};

struct HookPromptCommand final : CommandValue {
    static constexpr std::string_view NAME = "hook-prompt";
    static constexpr const char* ABOUT = "Hidden: UserPromptSubmit hook handler (reads stdin JSON)";
    static constexpr Shown SHOWN = Shown::hidden;
    static constexpr HomeUse HOME = HomeUse::none;

    int run() const override {
        return as_hook([] { hook_prompt(read_standard_input_hook_record(HOOK_SESSION_ID).session_id, write_out); });
    }
};

}  // namespace

extern constexpr Subcommand SESSION_RESUME_COMMAND = subcommand<SessionResumeCommand>();
extern constexpr Subcommand HOOK_SUBAGENT_START_COMMAND = subcommand<HookSubagentStartCommand>();
extern constexpr Subcommand HOOK_SUBAGENT_STOP_COMMAND = subcommand<HookSubagentStopCommand>();
extern constexpr Subcommand HOOK_IDLE_COMMAND = subcommand<HookIdleCommand>();
extern constexpr Subcommand HOOK_PROMPT_COMMAND = subcommand<HookPromptCommand>();

}  // namespace talvo
