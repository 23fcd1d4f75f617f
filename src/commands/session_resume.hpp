// The session resume step: tells a host session that starts inside a process already owning a
// perch which id it listens as, how messages reach it, which commands to use and, for a live agent,
// its Psyche's stored context and whether its listener still runs.
//
// The blocks, each line ended by a line feed (ID stands for the perch id; "$TALVO" and "$LIVE" are
// literal: they name the variables the SessionStart hook exports):
//   <talvo-active-perch id="ID" live="false|true"> ... </talvo-active-perch>   (listener or live)
//   <psyche-context id="ID">CONTEXT</psyche-context>          (context with trailing blanks cut)
//   <talvo_orphan_warning id="ID"> ... </talvo_orphan_warning>  (a live perch nobody listens for)
// Only perches whose id passes validate_agent_id get blocks: their ids become commands the model is
// told to run. Nothing here reports an error or stops: what cannot be read prints nothing.
#pragma once

#include <string>
#include <string_view>

namespace talvo {

// The <talvo-active-perch> block: the live form when `live`, else the listener form.
std::string active_perch_block(std::string_view id, bool live);
// The <psyche-context> block of the context text, its trailing white space removed.
std::string psyche_context_block(std::string_view id, std::string_view context);
// The <talvo_orphan_warning> block.
std::string orphan_warning_block(std::string_view id);

// True when the flat perch's info.json holds a numeric pid that names a running process; false for
// a text pid such as "BUSY", a missing or unreadable record and an id that validate_agent_id
// refuses.
bool listener_alive(std::string_view id);

// The blocks of one perch: its active-perch block and, when live, the psyche context block (when
// the download gives a text) and the orphan warning (when listener_alive is false). Empty for an id
// that validate_agent_id refuses.
std::string perch_resume_blocks(std::string_view id, bool live);

// For every perch attached to the calling host process (found by the parent walk; not a Psyche,
// Spine, Touch or worker perch; its process alive or its pid a text), in enumeration order: a live
// agent is refreshed in the project agent-id list (Reattach), then its blocks are printed.
void inject_active_perch_context();

// The resume step of the SessionStart hook, given the hook record it already read: nothing when
// TALVO_SKIP_RESUME is present (any value, the empty one included), else
// inject_active_perch_context.
void run_with_input(std::string_view record);
// The `session-resume` command: reads standard input once, then as run_with_input.
void run_session_resume();

// The re-orientation context after "clear" or "compact": the "additionalContext" text.
//   <vortana-reorientation id="ID" live="true|false">
//   Your conversation was cleared or compacted; this session still owns its talvo perch.
//   perch_resume_blocks(ID, live)</vortana-reorientation>
// Empty for an id that validate_agent_id refuses.
std::string reorientation_context(std::string_view id, bool live);
// reorientation_context as one compact JSON line with its line feed (empty when the context is):
//   {"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"..."}}
std::string reorientation_line(std::string_view id, bool live);
// Prints reorientation_line on standard output.
void inject_reorientation(std::string_view id, bool live);

}  // namespace talvo
