// The UserPromptSubmit hook (`hook-prompt`): the one-time primer of a fresh installation, then the
// messages waiting for the session, as `hook-check` shows them.
//
// The primer is shown once per machine: the first hook process that creates HOMEDIR/.primer-shown
// (exclusively; the marker is empty and never removed) prints it. Sessions that are not a user's
// own (hand-off children, trampolines, echo communes, scripted runs, team members: any of
// TALVO_HANDOFF_CHILD, QEL_TRAMPOLINE_GUARD, TALVO_ECHO_COMMUNE, TALVO_SKIP_RESUME,
// CLAUDE_CODE_TEAM_NAME present, whatever its value) neither see it nor create the marker.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The primer prompt with the running version (current_version) on its second line; 25 lines
// joined by line feeds, none after the last.
std::string build_primer_body();

// HOMEDIR/.primer-shown; none when no home can be named.
std::optional<std::filesystem::path> primer_marker_path();

// True only in the one process that creates the marker (the home is created when missing), and
// never in a session that is not a user's own.
bool claim_primer();

// The hook: the primer and a line feed when claim_primer answers true, then the <talvo_messages>
// block of the session whose hook record names `session_id` (hook_check_session). `write` answers
// whether the text was written in full. Nothing at all where check_home_folders fails. Never
// throws.
void hook_prompt(const std::optional<std::string>& session_id, const std::function<bool(std::string_view)>& write);

}  // namespace talvo
