/*
 * Writes up to two things through the caller's callback: a primer shown at most once per home
 * folder, then the messages waiting for the session. Between them it may trigger a version
 * reminder for the session's own agent. An empty marker file in the home folder remembers the
 * primer across processes, and a version sentinel keeps the perch lookup off the usual path.
 * Exceptions end the run silently.
 */
#include "commands/hook_prompt.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/base/version.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_lookup.hpp"
#include "platform/files.hpp"
#include "commands/changelog_reminder.hpp"
#include "commands/hook_check.hpp"
#include "commands/session_start.hpp"

namespace talvo {
namespace {

// The text is a format string parsed at run time: its single {} takes the version, and a literal
// brace added here must be doubled. A malformed template throws only after the marker exists,
// which loses the primer for good and skips the rest of that call.
constexpr std::string_view PRIMER_TEMPLATE =
    "<qel-primer>\n"
    "  <version>{}</version>\n"
    "  <instructions>\n"
    "The QEL plugin was just installed on this machine. This is a one-time primer prompt.\n"
    "\n"
    "Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not "
    "paraphrase):\n"
    "  1. \"Yes\" — show the primer\n"
    "  2. \"Skip\" — skip the primer\n"
    "\n"
    "Question wording (verbatim): \"The QEL plugin is installed! Do you want a brief primer?\"\n"
    "\n"
    "If the user picks \"Yes\", reply in chat with EXACTLY the content below, inside a fenced ``` code "
    "block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do "
    "NOT renumber the steps, do NOT change the slash command names:\n"
    "\n"
    "--- QEL Getting Started ---\n"
    "1. Start a live agent: Call `/live` in any session\n"
    "2. `/clear` whenever you want: Your live agent will retain the important details across sessions.\n"
    "3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This "
    "happens routinely in the background, too\n"
    "4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply "
    "have your live agent do it!\n"
    "5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is "
    "running, the live agent's background \"psyche\" will capture everything from before the session "
    "ended\n"
    "\n"
    "If the user picks \"Skip\", reply with a single brief acknowledgment (one short sentence) and "
    "continue with whatever the user does next.\n"
    "\n"
    "Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed "
    "forever after this invocation.\n"
    "  </instructions>\n"
    "</qel-primer>";

}  // namespace

std::string build_primer_body() {
    return fmt::format(fmt::runtime(PRIMER_TEMPLATE), current_version());
}

std::optional<std::filesystem::path> primer_marker_path() {
    const auto home = named_qel_home();
    if (!home) return std::nullopt;
    return *home / ".primer-shown";
}

// Gives true to one caller only: the marker is created exclusively, so when two sessions start
// together the second finds the name taken and gets false. No named home, or a folder that cannot
// be made, also means false and no primer.
bool claim_primer() {
    // The variables of the SessionStart hook's auto-pick gate, read the same way.
    if (AutoPickEnvSnapshot::capture().any()) return false;
    // Reached only after the environment gate, so a gated session leaves no marker and a later one
    // can still show the primer.
    const auto marker = primer_marker_path();
    if (!marker || !create_private_dirs(marker->parent_path())) return false;
    return write_new_file(*marker, "").has_value();
}

void hook_prompt(const std::optional<std::string>& session_id, const std::function<bool(std::string_view)>& write) {
    try {
        // A home that another user could change gets nothing written and shows nothing.
        if (!check_home_folders()) return;
        // The claim comes before the write, whose result is dropped: a failed write does not bring
        // the primer back.
        if (claim_primer()) (void)write(build_primer_body() + "\n");
        // Before the spool is drained, so that a reminder delivered now shows in this same block.
        // The lookup runs only when the sentinel differs from the running version.
        if (read_sentinel() != current_version()) {
            const auto own = session_id ? find_perch_by_session(*session_id) : find_perch_by_parent_pid();
            // The id is validated before perch_dir builds a path from it. A perch without a
            // readable record, or in a state other than these three, gets no reminder.
            if (own && validate_agent_id(*own))
                if (const auto info = read_perch_record(perch_dir(*own));
                    info && (info->state == PerchState::Listener || info->state == PerchState::Live ||
                             info->state == PerchState::Capsule))
                    (void)version_prompt(*own);
        }
        // Nothing has been claimed from the spool before this call, so an exception in the steps
        // above leaves the waiting messages pending for a later one.
        hook_check_session(session_id, write);
    } catch (...) {
    }
}

}  // namespace talvo
