// The echo commune (`_echo-commune`): distils what happened in an agent's Self session since the
// last commune into short briefs, with one quick `claude` turn on a small model, and hands each
// brief to the agent's Psyche (and, when asked, back to the Self) as an `echo_commune` envelope:
//
//   <EVENT type="echo_commune" from="{id}-psyche" timestamp="{local time}"{stamp attributes}
//          note="Echo commune brief — auto-fired">{brief}</EVENT>            (one line)
//
// A run, in order (each step's outcome is logged on standard error with the tag "[ECHO]"):
//   1. The three words are checked before anything is read, written or started: the session uuid
//      has the 8-4-4-4-12 hexadecimal shape (it becomes a file name), the Self id passes
//      validate_agent_id, the Psyche id validate_id_chars. A refusal is "INVALID_ID: …", exit 1.
//   2. Runs of one agent are serialised by the lock `.echo-commune.lock` in the Self's flat perch
//      folder, so one transcript window is never distilled twice. The run has no gate of its own:
//      `--force` is accepted and only logged.
//   3. The transcript: CLAUDE_PROJECTS/{encoded cwd of the Self's info.json}/{uuid}.jsonl, else the
//      first {uuid}.jsonl one folder below the projects root (folders in name order), else Missing.
//   4. The excerpt: the transcript's kept lines newer than the cursor (the Self's
//      `.last-commune-epoch`, 0 when missing or unreadable), at most ECHO_TAIL_CAP bytes of the
//      newest (lines longer than ECHO_LINE_LIMIT skipped unread, with one log line), written to an
//      excerpt file echo-input-{seconds}.jsonl in the tracked root, created exclusively (a name
//      already taken moves on to the next second). IoErr moves the cursor to the run's start
//      (never backwards) and ends the run with exit 1; Missing or no kept line ends it with exit 0
//      and the cursor where it was.
//   5. `claude` (build_haiku_command) reads the prompt on standard input: the current-context
//      blocks, the excerpt's path and the request to answer {"briefs": [text, ...]}. Its standard
//      output is one JSON object; its "result" text is read as that object (also inside a ```json
//      fence), else the trimmed text is one brief. `is_error` true, a non-zero exit, a run past
//      ECHO_CLAUDE_LIMIT (the child is killed) or output that is no such object deliver nothing:
//      exit 1, and the cursor stays, so the next run distils the same window. The excerpt file is
//      removed once `claude` has ended.
//   6. The briefs are dispatched (dispatch_commune_markers) with the time now_local_iso() and the
//      stamp of resolve_self_project_stamp. Only when every brief was delivered (pushed or spooled)
//      does the cursor move, to the newest kept line's seconds; a failed delivery is logged and
//      ends the run with exit 1 and the cursor where it was (the next run delivers again: at least
//      once). The Self's `last_active` in the current directory's agent list is refreshed
//      (EchoCommune); exit 0.
#pragma once

#include "platform/files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/stamp.hpp"
#include "platform/error.hpp"
#include "platform/spawn.hpp"

namespace talvo {

inline constexpr std::uint64_t ECHO_TAIL_CAP = 65536;
// A transcript line longer than this is skipped unread (it could never fit the tail cap), so one
// enormous line costs no more memory than this bound.
inline constexpr std::size_t ECHO_LINE_LIMIT = ECHO_TAIL_CAP;
inline constexpr std::chrono::seconds ECHO_CLAUDE_LIMIT{300};
// Longer than one whole run, so a run that waits for another one of the same agent follows it.
inline constexpr std::chrono::seconds ECHO_LOCK_WAIT{330};
inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief — auto-fired";
inline constexpr std::string_view ECHO_LOCK_FILE = ".echo-commune.lock";

// Whether a transcript line belongs in the excerpt: a JSON object whose "timestamp" (RFC 3339, any
// offset, fraction dropped) is strictly after the cursor and which is a "user" line with a text or
// object content, or an array content without a "tool_result" block, or an "assistant" line whose
// content array holds a "text" or "thinking" block. Everything else is dropped, never an error.
// The kept line's whole seconds, or none when the line is dropped.
std::optional<std::int64_t> kept_line_secs(std::string_view line, std::int64_t cursor);

struct ExcerptCounts {
    std::uint64_t bytes = 0;  // the sum of each written line's length plus one
    std::uint64_t lines = 0;
    std::uint64_t unreadable = 0;  // transcript lines that are not UTF-8, skipped
    bool operator==(const ExcerptCounts&) const = default;
};

// The kept lines, oldest first, each with "\n", reduced from the oldest until they fit the cap (a
// single line longer than the cap is dropped too), into the excerpt file (created or truncated).
// A line longer than ECHO_LINE_LIMIT is skipped as it is read, without pushing older lines out.
// A transcript that cannot be opened gives its error (is_not_found when nothing is there; every other
// error carries no errno) and creates no excerpt; a failed write leaves a partial excerpt behind. Also
// gives the newest seconds among the written lines (the cursor when none).
struct ExcerptTaken {
    ExcerptCounts counts;
    std::int64_t newest_secs = 0;
    std::uint64_t oversized = 0;  // lines skipped for being longer than ECHO_LINE_LIMIT
};
Result<ExcerptTaken> extract_excerpt_taken(const std::filesystem::path& transcript,
                                                                const std::filesystem::path& excerpt,
                                                                std::int64_t cursor, std::uint64_t tail_cap);

// The outcome of taking an excerpt.
struct ExcerptSource {
    enum class Kind : std::uint8_t { Ok, Missing, IoErr };
    Kind kind = Kind::Missing;
    ExcerptCounts counts;  // Ok only
    std::string error;     // IoErr only

    static ExcerptSource ok(ExcerptCounts counts) { return {Kind::Ok, counts, {}}; }
    static ExcerptSource missing() { return {}; }
    static ExcerptSource io_err(std::string text) { return {Kind::IoErr, {}, std::move(text)}; }
    // Success is Ok, NotFound Missing, any other error IoErr with its text.
    static ExcerptSource from(const Result<ExcerptCounts>& result);
};

// True for every outcome but Missing: a rare failure of the system must not make every later run
// redo the same window, while a missing transcript is tried again.
bool cursor_should_bump(const ExcerptSource& source);

struct ExcerptSourceTag {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t unreadable = 0;
    std::string_view tag;  // "ok", "missing", "io_err"
    bool operator==(const ExcerptSourceTag&) const = default;
};
// The counts (zeros unless Ok) and the tag, for the run's log.
ExcerptSourceTag excerpt_source_tag(const ExcerptSource& source);

// A child prepared and not started.
struct PreparedCommand {
    std::string program;
    std::vector<std::string> args;
    // cwd, environment changes and standard input (a pipe: stdin_text is set, the prompt goes there).
    SpawnOptions options;
};

// `claude` in the psyche folder with "-p", "--model", "haiku", "--effort", "low", "--output-format",
// "json", "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
// "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir", the psyche
// folder, "--add-dir", the transcript's folder; TALVO_SESSION_ID removed and TALVO_ECHO_COMMUNE "1"
// (the recursion guard the host's hooks inside that session look for); all three streams pipes.
PreparedCommand build_haiku_command(const std::filesystem::path& psyche_dir, std::string_view psyche_dir_text,
                                    std::string_view transcript_dir_text);

// The current directory's stamp with the Self's project: the project of the `cwd` in the agent's
// info.json; else that record's legacy "project" text (not "tracked" when its cwd names no
// project); else the stamp as it is, except that "tracked" becomes empty when the current
// directory names no project (the psyche folder never reports its own folder name).
Stamp resolve_self_project_stamp(std::string_view agent_id);

// "CURRENT_LIVE_CONTEXT:\n" and the agent's live context body ("(none — first commune)" when
// missing or unreadable), then, when a project is known (the Self's cwd, else the current
// directory's first repository name, "tracked" only where it names a project), "\n\n
// CURRENT_PROJECT_CONTEXT (name={}):\n" and the agent's slot file of that project ("(none — first
// commune in project)" when missing or unreadable).
std::string build_current_context_blocks(std::string_view agent_id);

// The envelope: sender, time and note attribute-escaped, the stamp as event_attrs, the body escaped.
std::string compose_echo_commune(std::string_view sender, std::string_view time_text, const Stamp& stamp,
                                 std::string_view note, std::string_view body);

// The two deliveries the brief dispatch makes.
class CommuneDeliverer {
public:
    virtual ~CommuneDeliverer() = default;
    virtual void deliver_anonymous(std::string_view target, std::string_view body) = 0;
    virtual void deliver_from(std::string_view target, std::string_view sender, std::string_view body) = 0;
};

// deliver_body_anonymous and deliver_body; a delivery that was neither pushed nor spooled is
// logged and counted.
class SystemCommuneDeliverer final : public CommuneDeliverer {
public:
    void deliver_anonymous(std::string_view target, std::string_view body) override;
    void deliver_from(std::string_view target, std::string_view sender, std::string_view body) override;
    std::size_t failures() const { return m_failures; }

private:
    void count(std::string_view target, const Status& delivered);
    std::size_t m_failures = 0;
};

enum class ForwardToSelf : bool { no, yes };

// For each non-empty brief in order: the envelope from "{agent}-psyche" to the Psyche without a
// sender, then, when forwarding, the same envelope to the agent with the sender "{agent}-psyche".
void dispatch_commune_markers(std::string_view agent_id, std::string_view psyche_id,
                                     const std::vector<std::string>& briefs, std::string_view time_text,
                                     const Stamp& stamp, ForwardToSelf forward, CommuneDeliverer& deliverer);

// The transcript of the session (step 3 above), or none; claude_projects_root()'s error when the
// host's transcript root cannot be named.
Result<std::optional<std::filesystem::path>> find_transcript(std::string_view self_id, std::string_view session_uuid);

// An excerpt file and the lock that marks it as in use by a living run. The lock is on a lock
// file of its own beside the excerpt (excerpt_lock_path), never on the excerpt, which `claude`
// reads and the run writes through handles of their own.
struct ClaimedExcerpt {
    std::filesystem::path path;
    FileLock lock;
    // Removes the excerpt, then its lock file, and lets the lock go.
    void remove();
};
// The lock file of an excerpt: "." + the excerpt's name + ".lock", beside it.
std::filesystem::path excerpt_lock_path(const std::filesystem::path& excerpt);
// Creates the excerpt file echo-input-{seconds}.jsonl exclusively, starting at `epoch_secs` and
// moving to the next second while a name is taken, and holds its lock: the lock file is locked
// under a name of this run's own first (".echo-claim-{pid}-{n}.lock") and then renamed into place
// without replacing, so that no other run ever finds an excerpt's lock file free while its run
// lives; the excerpt is created only then.
Result<ClaimedExcerpt> claim_excerpt_path(std::uint64_t epoch_secs);
// Removes the excerpt files (with their lock files, and the claiming lock files) in the folder that
// no living run holds locked: what runs that were killed before their clean-up left behind. Gives
// how many excerpts went.
std::size_t remove_abandoned_excerpts(const std::filesystem::path& folder);

// The Self's cursor: `.last-commune-epoch` in decimal; 0 when missing or unreadable.
std::int64_t read_commune_cursor(std::string_view self_id);

// The prompt: the context blocks, the excerpt's path and the request for {"briefs": [...]}.
std::string compose_echo_prompt(std::string_view context_blocks, std::string_view excerpt_path);

// The briefs of `claude`'s standard output (step 5 above); none when it is no JSON object with a
// "result" text or says is_error.
std::optional<std::vector<std::string>> read_briefs(std::string_view claude_stdout);

struct EchoCommuneArgs {
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
};

// The whole run; the process's exit status.
int run_echo_commune(const EchoCommuneArgs& args);

}  // namespace talvo
