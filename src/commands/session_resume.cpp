/*
 * Builds the text blocks that tell a host session about a perch it already owns, and prints them.
 * Two paths share perch_resume_blocks: the resume path walks the enumerated perches and prints
 * plain blocks for those whose recorded parent is the calling host process, while the
 * re-orientation path wraps the blocks of one given id in a single JSON line. An id that fails
 * validation comes back from these two paths' builders as an empty text, which print_out then
 * leaves unwritten. Both inject functions swallow exceptions, so a failure costs output but does
 * not stop the caller.
 */
#include "commands/session_resume.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/base/json.hpp"
#include "common/context/context_download.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/paths.hpp"
#include "common/records/perches.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace talvo {
namespace {

// Every "{0}" is the perch id.
constexpr std::string_view LISTENER_BLOCK =
    "<talvo-active-perch id=\"{0}\" live=\"false\">\n"
    "You have an active talvo listener running as \"{0}\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <talvo_messages> XML (PreToolUse "
    "hook). Bash + --once fallback also supported. Process and reply with $TALVO reply.\n"
    "- Send messages: $TALVO deliver <target> {0} or $TALVO send <target> {0}\n"
    "- List active agents: $TALVO list\n"
    "- Stop listening: /qel:force-stop {0}\n"
    "\n"
    "DO NOT run /qel:listen -- your listener is already active.\n"
    "</talvo-active-perch>\n";

// This text is a fmt format string: a literal brace added to it would have to be doubled. With the
// id "ana", "{0}-psyche" becomes "ana-psyche".
constexpr std::string_view LIVE_BLOCK =
    "<talvo-active-perch id=\"{0}\" live=\"true\">\n"
    "You have an active live agent session running as \"{0}\".\n"
    "\n"
    "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: /qel:commune (canonical — Write tool to .claude/{0}-commune.md per the skill)\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <talvo_messages> XML (PreToolUse "
    "hook). Bash + --once fallback also supported. Process and reply with $TALVO reply.\n"
    "- Send messages: $TALVO deliver <target> {0} or $TALVO send <target> {0}\n"
    "- Schedule reminders: $TALVO new-alarm {0} <time> -- <message>\n"
    "- Stop session: /qel:force-stop {0}\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /qel:live or /qel:listen -- your session is already active.\n"
    "</talvo-active-perch>\n";

constexpr std::string_view ORPHAN_BLOCK =
    "<talvo_orphan_warning id=\"{0}\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not delivered "
    "until you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
    "« qel event »:\n"
    "$TALVO poll {0} listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive {0}\n"
    "</talvo_orphan_warning>\n";

// Compared directly because std::isspace depends on the locale and is undefined for negative
// values, which the bytes of UTF-8 text have where char is signed.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A failed write is dropped, since nothing here reports errors.
void print_out(std::string_view text) {
    if (!text.empty()) (void)write_standard_output(text);
}

// Psyche, Spine and Touch perches belong to an agent's machinery, not to a session.
bool is_machinery(PerchState state) {
    return state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch;
}

// A numeric pid must name a running process; a text pid ("BUSY") counts as alive.
bool recorded_process_alive(const PerchRecord& info) {
    // The short circuit answers true for a text pid without any process look-up. listener_alive
    // takes the opposite view: there a missing number means false.
    const auto pid = info.pid.as_number();
    return !pid || is_process_alive(*pid);
}

}  // namespace

// fmt's compile-time check cannot take a template picked at run time, hence fmt::runtime. A bad
// placeholder in either text would throw here instead of failing the build.
std::string active_perch_block(std::string_view id, bool live) {
    return fmt::format(fmt::runtime(live ? LIVE_BLOCK : LISTENER_BLOCK), id);
}

// Trimming only narrows the view, so the caller's text is unchanged. The closing tag follows the
// last kept character directly: "note \n\n" ends as "note</psyche-context>". A context made of
// blanks alone still gives the block, with an empty body.
std::string psyche_context_block(std::string_view id, std::string_view context) {
    while (!context.empty() && is_blank(context.back())) context.remove_suffix(1);
    return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, context);
}

std::string orphan_warning_block(std::string_view id) {
    return fmt::format(fmt::runtime(ORPHAN_BLOCK), id);
}

// The id is checked before it is turned into a folder path.
bool listener_alive(std::string_view id) {
    if (!validate_agent_id(id)) return false;
    const auto pid = get_pid_from_info(perch_dir(id));
    return pid && is_process_alive(*pid);
}

std::string perch_resume_blocks(std::string_view id, bool live) {
    if (!validate_agent_id(id)) return {};
    std::string text = active_perch_block(id, live);
    // A plain listener ends here, so neither the context download nor the pid check is made for
    // it.
    if (!live) return text;
    if (const auto context = download_payload_for_injection(id)) text += psyche_context_block(id, *context);
    if (!listener_alive(id)) text += orphan_warning_block(id);
    return text;
}

void inject_active_perch_context() {
    try {
        const auto host = get_parent_pid();
        // Without a host pid there is nothing to compare a perch's parent_pid with, so no perch
        // can be matched.
        if (!host) return;
        if (!existing_talvery_dir()) return;
        for (const auto& perch : enumerate_perches()) {
            const auto& info = perch.info;
            if (is_machinery(info.state)) continue;
            // The path and the id are tested separately; either sign alone is enough to leave a
            // worker perch out.
            if (is_worker_perch_path(perch.path) || is_worker_perch(perch.id)) continue;
            if (!recorded_process_alive(info)) continue;
            // A record that names no parent is skipped, so a perch is not credited to this host
            // for lack of data.
            if (!info.parent_pid || *info.parent_pid != *host) continue;
            // The id becomes commands the session is told to run.
            if (!validate_agent_id(perch.id)) continue;
            const bool live = info.state == PerchState::Live;
            if (live) {
                // This step has its own try because the outer one surrounds the whole loop: an
                // exception reaching that would cost this perch and the ones after it their
                // blocks.
                try {
                    agent_ids::bump_project_local(perch.id, agent_ids::BumpKind::Reattach);
                } catch (...) {
                }
            }
            // Printed perch by perch, so one perch's blocks are out before the next one is read.
            print_out(perch_resume_blocks(perch.id, live));
        }
    } catch (...) {
    }
}

void run_with_input(std::string_view /*record*/) {
    // A scripted opt-out, read as the auto-pick gate reads it: present with any value.
    if (env_var("TALVO_SKIP_RESUME")) return;
    inject_active_perch_context();
}

void run_session_resume() {
    const auto record = read_standard_input();
    // A failed read becomes an empty view and the resume step still runs.
    run_with_input(record ? std::string_view(*record) : std::string_view());
}

std::string reorientation_context(std::string_view id, bool live) {
    // Checked here as well as in perch_resume_blocks, whose empty result would otherwise leave a
    // wrapper with no blocks inside.
    if (!validate_agent_id(id)) return {};
    return fmt::format(
        "<vortana-reorientation id=\"{}\" live=\"{}\">\n"
        "Your conversation was cleared or compacted; this session still owns its talvo perch.\n"
        "{}</vortana-reorientation>",
        id, live ? "true" : "false", perch_resume_blocks(id, live));
}

// The line feeds of the context are escaped inside the JSON string, so the one added at the end is
// the only real one and the output stays a single line.
std::string reorientation_line(std::string_view id, bool live) {
    const auto context = reorientation_context(id, live);
    if (context.empty()) return {};
    Json line = Json::object();
    line["hookSpecificOutput"]["hookEventName"] = "SessionStart";
    line["hookSpecificOutput"]["additionalContext"] = context;
    return dump_compact(line) + "\n";
}

void inject_reorientation(std::string_view id, bool live) {
    try {
        print_out(reorientation_line(id, live));
    } catch (...) {
    }
}

}  // namespace talvo
