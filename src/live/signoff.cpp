#include "live/signoff.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/console.hpp"
#include "common/base/current_dir.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/base/text.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/context_pending.hpp"
#include "common/context/project_names.hpp"
#include "common/context/sessions_ledger.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/fabric/envelope.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/history.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/perches.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/soft_stop.hpp"
#include "live/envelopes.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

// The first line that is not blank, trimmed and cut to 80 characters; "signoff" without one.
std::string signoff_summary(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const auto line = trim_unicode_space(text.substr(start, end - start));
        if (!line.empty()) return std::string(line.substr(0, utf8_prefix_bytes(line, 80)));
        start = end + 1;
    }
    return "signoff";
}

// "CONTEXT_WRITE_FAILED: {id}: {reason}" for each slice of the final commune that could not be
// written, none when every slice given was stored.
std::optional<std::string> context_write_failure(std::string_view agent_id, const RouteOutcome& routed) {
    std::string reasons;
    for (const SliceWriteState* slice : {&routed.live, &routed.project}) {
        if (slice->kind != SliceWriteState::Kind::IoError) continue;
        if (!reasons.empty()) reasons += "; ";
        reasons += slice->message;
    }
    if (reasons.empty()) return std::nullopt;
    return fmt::format("{}{}: {}", CONTEXT_WRITE_FAILED_PREFIX, agent_id, reasons);
}

// Why the final commune cannot be stored whole, before anything of the signoff happens: a blank
// one, or a slice of it with a blank body ("<live-context> </live-context>", a variable that was
// empty), would empty the agent's context file of that slice, and a project slice with no project
// to go to would be dropped (the router's own rule, project_slot_name).
std::optional<std::string> final_commune_refusal(std::string_view agent_id, std::string_view final_commune) {
    if (trim_unicode_space(final_commune).empty())
        return "empty final commune body (leave out -m to sign off without final words)";
    const TwoSlice slices = parse_two_slice(final_commune);
    using Slice = std::pair<const std::optional<std::string>*, std::string_view>;
    for (const auto& [slice, tag] : {Slice{&slices.live, "live-context"}, Slice{&slices.project, "project-context"}})
        if (*slice && trim_unicode_space(**slice).empty())
            return fmt::format("empty <{}> slice in the final commune body (leave out the slice, or -m to sign off "
                               "without final words)",
                               tag);
    if (slices.project && !project_slot_name(agent_id))
        return fmt::format("{}{}: the final commune's <project-context> slice has no project to go to (no project "
                           "resolves from the working folder recorded in the perch of {}); nothing was signed off",
                           CONTEXT_WRITE_FAILED_PREFIX, agent_id, agent_id);
    return std::nullopt;
}

}  // namespace

Result<bool> parse_has_psyche(const std::optional<std::string>& word) {
    if (!word) return true;
    const std::string lower = ascii_lower(*word);
    if (lower == "true" || lower == "1" || lower == "yes") return true;
    if (lower == "false" || lower == "0" || lower == "no") return false;
    return fail(fmt::format("INVALID_HAS_PSYCHE: {} (expected true/false, 1/0 or yes/no)", *word));
}

RouteOutcome route_two_slice_signoff(std::string_view agent_id, std::string_view final_commune) {
    const CommitFailuresScope commits;
    const auto outcome = route_two_slice_with_precedence(agent_id, final_commune, "signoff",
                                                         signoff_summary(final_commune), SOURCE_DIRECT);
    // The words are on disk whatever became of their commits; a commit that failed is said, as an
    // amendment says it. A git that is missing has been said by the store already.
    for (const CommitFailure& failed : commits.failures())
        if (failed.error.kind != ContextError::Kind::GitUnavailable)
            warn_tracked_commit_failed_once(agent_id, failed.error);
    print_err_line(fmt::format("[FILE-DROP] route_two_slice_signoff for {} (signoff; live={}, project={})", agent_id,
                               slice_state_label(outcome.live), slice_state_label(outcome.project)));
    if (outcome.live.kind == SliceWriteState::Kind::IoError || outcome.project.kind == SliceWriteState::Kind::IoError)
        print_err_line(fmt::format("[FILE-DROP] route failed for {} (signoff continues): live={} project={}", agent_id,
                                   debug_string(outcome.live), debug_string(outcome.project)));
    return outcome;
}

void emit_signoff_trigger(std::string_view agent_id, std::string_view psyche_id) {
    const auto state = read_wrapper_state_with_retry(agent_id, psyche_id, "signoff");
    if (!state) return;
    if (auto appended = append_session_entry(agent_id, state->session_uuid, "signoff"); !appended)
        print_err_line(fmt::format("WARNING: sessions log signoff append failed for {}: {} (continuing)", agent_id,
                                   appended.error().message()));
    (void)bump_tracked_agent_info(agent_id, "signoff", derive_current_repo_names(),
                                  head_branch_or_empty(current_dir_or_empty()));
}

Result<SignoffOutcome> signoff_result(std::string_view agent_id, bool has_psyche,
                                      const std::optional<std::string>& final_commune) {
    if (auto valid = validate_agent_id(agent_id); !valid) return fail("INVALID_ID: " + valid.error().message);
    if (final_commune)
        if (auto refused = final_commune_refusal(agent_id, *final_commune)) return fail(std::move(*refused));
    std::optional<std::string> context_failure;
    bool routed = false;
    if (has_psyche) {
        const std::string psyche_id = std::string(agent_id) + "-psyche";
        if (perch_ready(perch_dir(psyche_id))) {
            const std::string envelope =
                compose_init_signoff_payload(agent_id, format_timestamp(), stamp(), final_commune);
            Status handed;
            try {
                handed = deliver_body_anonymous(psyche_id, envelope);
            } catch (const std::exception& e) {
                handed = fail(e.what());
            } catch (...) {
                handed = fail("unexpected failure");
            }
            // Neither pushed nor stored, the Psyche would never sign off: stop before anything of
            // the signoff happens, so that running it again does the whole of it.
            if (!handed) return fail(fmt::format("{}{}: {}", SPOOL_FAILED_PREFIX, psyche_id, handed.error().message));
            if (final_commune) {
                context_failure = context_write_failure(agent_id, route_two_slice_signoff(agent_id, *final_commune));
                routed = true;
            }
            write_last_commune_epoch_now(agent_id);
            emit_signoff_trigger(agent_id, psyche_id);
            if (const auto swept = sweep_own_orphaned_workers(agent_id); swept > 0)
                print_err_line(fmt::format("cleaned {} orphaned worker perches", swept));
        }
    }
    // The user's final words are stored whether or not a Psyche takes the signoff (none runs, or
    // it was stopped): routing them needs no Psyche, and a signoff that printed its success line
    // must not have dropped them.
    if (final_commune && !routed)
        context_failure = context_write_failure(agent_id, route_two_slice_signoff(agent_id, *final_commune));
    const fs::path own = perch_dir(agent_id);
    // The recorded pid is outside input: only the talvo process serving this perch is ended, and
    // never the caller or one of its ancestors (the Self may sign off from inside its own session).
    StopTable table;
    const auto ended = end_perch_server(get_pid_from_info(own), perch_process_ids(agent_id, own), talvery_dir(), table);
    soft_stop_perch(own);
    if (context_failure) return fail(std::move(*context_failure));
    if (!ended) return fail(fmt::format("{}{}", STOP_FAILED_PREFIX, ended.error().message));
    return SignoffOutcome{true, has_psyche};
}

}  // namespace talvo
