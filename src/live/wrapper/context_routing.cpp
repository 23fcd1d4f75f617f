#include "live/wrapper/context_routing.hpp"

#include <fmt/format.h>

#include "common/base/text.hpp"
#include "common/context/context_router.hpp"
#include "common/context/project_names.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/fabric/envelope.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "common/records/paths.hpp"
#include "platform/file_reader.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

constexpr std::string_view ROUTE_LABEL = "llm-post-write";

// Logs, when it goes, each commit that failed while it lived: the router's commits of the slices
// and of a kept direct slice fail no caller, and the wrapper's log is where it says what it met.
class CommitFailuresLog {
public:
    explicit CommitFailuresLog(const WrapperState& state) : m_state(state) {}
    CommitFailuresLog(const CommitFailuresLog&) = delete;
    CommitFailuresLog& operator=(const CommitFailuresLog&) = delete;
    ~CommitFailuresLog() {
        try {
            for (const CommitFailure& failed : m_commits.failures())
                m_state.log(fmt::format("[LIVE-CONTEXT-POST-WRITE] {}", commit_failure_line(failed)));
        } catch (...) {
            // A log line that cannot be made is no reason to end the wrapper.
        }
    }

private:
    const WrapperState& m_state;
    CommitFailuresScope m_commits;
};

}  // namespace

std::string debug_string(const RouteLiveCtxOutcome& outcome) {
    using Kind = RouteLiveCtxOutcome::Kind;
    const auto routed = [&] {
        return fmt::format("Routed {{ project_written: {}, live_written: {} }}", outcome.project_written,
                           outcome.live_written);
    };
    switch (outcome.kind) {
        case Kind::Routed:
            return routed();
        case Kind::SkippedNoFile:
            return "SkippedNoFile";
        case Kind::SkippedNoProjectSlice:
            return "SkippedNoProjectSlice";
        case Kind::SkippedReentrancyGuard:
            return "SkippedReentrancyGuard";
        case Kind::IoError:
            return fmt::format("IoError({})", debug_quoted(outcome.message));
        case Kind::Respawned:
            return fmt::format("Respawned({})", routed());
        case Kind::MalformedRetryExhausted:
            break;
    }
    return "MalformedRetryExhausted";
}

std::string corrective_prompt(std::string_view self_id) {
    return fmt::format(
        "Your previous write of agents/{0}/live_context.md did not honor the two-slice envelope contract. The file "
        "is missing the <project-context>...</project-context> envelope. Per psyche.md <context_save> rules (see "
        "<absorption> rule 4 and <output_envelope> rule 2), re-emit BOTH envelopes via the Write tool on "
        "agents/{0}/live_context.md. The project context this turn was non-empty (CURRENT_PROJECT_CONTEXT was "
        "supplied in your prompt) \u2014 emit a <project-context> envelope reflecting that content.",
        self_id);
}

void WrapperState::note_live_context_before_turn() {
    if (live_ctx_route_in_flight) return;
    live_context_before_turn.taken = true;
    // An amendment at this moment changes the file and the copy together: both are read after it
    // or before it. Without the lock (a holder that is stuck) the copy is kept all the same.
    const auto lock = ContextLock::take_agent(self_id);
    auto content = read_own_file(agent_worktree_path(self_id) / "live_context.md");
    // What the user wrote into the file since the last direct write is what the guard puts back
    // should this turn write the file.
    if (content) (void)keep_live_file_as_direct_copy(self_id, *content);
    live_context_before_turn.content = content ? std::optional<std::string>(std::move(*content)) : std::nullopt;
}

bool WrapperState::turn_wrote_live_context() const {
    if (!live_context_before_turn.taken) return true;
    auto content = read_own_file(agent_worktree_path(self_id) / "live_context.md");
    return (content ? std::optional<std::string>(std::move(*content)) : std::nullopt) !=
           live_context_before_turn.content;
}

RouteLiveCtxOutcome WrapperState::route_live_context_md_if_changed(const std::optional<std::string>& last_prompt,
                                                                   ResumeRespawnDispatcher& dispatcher) {
    using Kind = RouteLiveCtxOutcome::Kind;
    if (live_ctx_route_in_flight) {
        log(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id={}", self_id));
        return RouteLiveCtxOutcome::of(Kind::SkippedReentrancyGuard);
    }
    live_ctx_route_in_flight = true;
    const ReentrancyGuardSentinel sentinel(live_ctx_route_in_flight);
    const CommitFailuresLog commits(*this);

    // The turn may have rewritten live_context.md without routing any live slice: a direct write
    // younger than the window is put back then (the router does it for a routed live slice). A file
    // the turn left alone holds nothing of the Psyche's to put it back over, only what came after
    // it (an amendment, an edit by hand), which stays; so does a file that changed while the turn
    // ran but still holds the direct words (a line the user added by hand meanwhile).
    const auto keep_direct = [&](RouteLiveCtxOutcome outcome) {
        if (turn_wrote_live_context() && keep_direct_live_slice(self_id, ROUTE_LABEL))
            log(fmt::format("[LIVE-CONTEXT-POST-WRITE] kept the direct live slice self_id={}", self_id));
        return outcome;
    };

    auto worktree = agent_context_folder(self_id);
    if (!worktree) {
        const std::string message = "ensure_agent_worktree: " + worktree.error().message();
        log(fmt::format("[LIVE-CONTEXT-POST-WRITE] io-error self_id={} err={}", self_id, message));
        return RouteLiveCtxOutcome::io_error(message);
    }
    const auto file = *worktree / "live_context.md";
    auto body = read_context_body_stripped(file);
    if (!body) {
        if (is_not_found(body.error())) {
            log(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id={}", self_id));
            return keep_direct(RouteLiveCtxOutcome::of(Kind::SkippedNoFile));
        }
        const std::string message = "read live_context.md: " + body.error().message;
        log(fmt::format("[LIVE-CONTEXT-POST-WRITE] io-error self_id={} err={}", self_id, message));
        return RouteLiveCtxOutcome::io_error(message);
    }

    const auto route = [&](const std::string& text, std::string_view line) {
        const RouteOutcome outcome =
            route_two_slice_with_precedence(self_id, text, ROUTE_LABEL, route_summary(text, ROUTE_LABEL), "llm");
        log(fmt::format("{} for {} live={} project={}", line, self_id, debug_string(outcome.live),
                        debug_string(outcome.project)));
        return RouteLiveCtxOutcome::routed(outcome.project.kind == SliceWriteState::Kind::Written,
                                           outcome.live.kind == SliceWriteState::Kind::Written);
    };

    if (parse_two_slice(*body).project) return route(*body, "[LIVE-CONTEXT-POST-WRITE] route");

    const bool project_resolves = resolve_self_project_name_via_info_cwd(self_id).has_value();
    const bool prompt_had_project_ctx = last_prompt && last_prompt->find("CURRENT_PROJECT_CONTEXT") != std::string::npos;
    if (!project_resolves || !prompt_had_project_ctx) {
        log(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip no-project-slice self_id={} project_resolves={} "
                        "prompt_had_project_ctx={}",
                        self_id, project_resolves, prompt_had_project_ctx));
        return keep_direct(RouteLiveCtxOutcome::of(Kind::SkippedNoProjectSlice));
    }

    log(fmt::format("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id={}", self_id));
    (void)dispatcher.resume(corrective_prompt(self_id));

    auto again = read_context_body_stripped(file);
    if (!again) {
        log(fmt::format("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={} (read failed post-respawn: {})", self_id,
                        again.error().message));
        return keep_direct(RouteLiveCtxOutcome::of(Kind::MalformedRetryExhausted));
    }
    if (parse_two_slice(*again).project) {
        auto routed = route(*again, "[LIVE-CONTEXT-POST-WRITE] route (after respawn)");
        routed.kind = Kind::Respawned;
        return routed;
    }
    log(fmt::format("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={}", self_id));
    return keep_direct(RouteLiveCtxOutcome::of(Kind::MalformedRetryExhausted));
}

}  // namespace talvo
