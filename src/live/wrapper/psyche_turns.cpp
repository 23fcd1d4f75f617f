// Psyche turns: one run of the CLI program on the Psyche's session, prompt on standard input,
// reply on standard output, working folder the tracked store's root, TALVO_SESSION_ID removed; the
// program ends with the wrapper and leads a process group of its own, recorded for the time it
// runs (live/turn_group).
#include <fmt/format.h>

#include "common/base/time_texts.hpp"
#include "common/context/context_pending.hpp"
#include "common/context/psyche_status.hpp"
#include "common/context/sessions_ledger.hpp"
#include "common/context/tracked_agent.hpp"
#include "common/records/paths.hpp"
#include "live/wrapper/prompt.hpp"
#include "live/wrapper/reply.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "live/wrapper/identity.hpp"
#include "live/turn_group.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"
#include "commands/echo_commune.hpp"
#include "commands/perch_setup.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Positions 4 to 13 of a resumed turn's command line.
const std::vector<std::string>& model_options() {
    // One list serves resume_args and init_args, so a session is resumed with the model, effort
    // and tools it was opened with. A value must stay right behind its flag: "sonnet" belongs to
    // "--model" only by its place.
    static const std::vector<std::string> options{
        "--model", "sonnet", "--fallback-model", "opus", "--effort", "medium", "--dangerously-skip-permissions",
        "--disable-slash-commands", "--tools", "Read,Edit,Write"};
    return options;
}

// The "[MSG]" line: the first line of the trimmed message cut to 40 characters, then the other
// lines, each followed by a blank, cut to 100 characters and trimmed.
std::string msg_line(std::string_view message) {
    const std::string_view trimmed = trim_unicode_space(message);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The empty test keeps an empty message from giving one empty line. After the last line, start
    // becomes size + 1 and ends the loop: for "ab", end is 2 and start is 3.
    while (start <= trimmed.size() && !trimmed.empty()) {
        std::size_t end = trimmed.find('\n', start);
        if (end == std::string_view::npos) end = trimmed.size();
        std::string_view line = trimmed.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    std::string first;
    std::string rest;
    if (!lines.empty()) {
        // The limit counts characters while substr takes bytes, so the prefix length is worked out
        // first and the cut cannot split a character. "Deploy\nstep one\nstep two" is logged as
        // [MSG] from=Deploy: "step one step two".
        first = std::string(lines[0].substr(0, utf8_prefix_bytes(lines[0], 40)));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            rest += lines[i];
            rest += ' ';
        }
        rest = std::string(trim_unicode_space(std::string_view(rest).substr(0, utf8_prefix_bytes(rest, 100))));
    }
    return fmt::format("[MSG] from={}: \"{}\"", first, rest);
}

// The tracked store's own psyche.md wins over the plugin's. A first copy that cannot be read
// counts as missing, so the next candidate is tried; with CLAUDE_PLUGIN_ROOT unset or empty there
// is only one.
std::optional<std::string> read_psyche_md() {
    std::vector<fs::path> candidates{tracked_root() / "psyche.md"};
    if (auto plugin = env_nonempty("CLAUDE_PLUGIN_ROOT")) candidates.push_back(utf8_to_path(*plugin) / "psyche.md");
    for (const auto& path : candidates)
        if (auto text = read_record_file(path, FollowLinks::yes)) return std::move(*text);
    return std::nullopt;
}

// Opens both the turn prompts and the init prompt. The closing line feed keeps the text that
// follows on a line of its own.
std::string current_time_line() { return fmt::format("[Current time: {}]\n", now_local_iso()); }

}  // namespace

// Continues a session that init_args has already opened under the same id. The id has to stay
// directly after "--resume".
std::vector<std::string> resume_args(std::string_view session_uuid) {
    std::vector<std::string> args{"-p", "--resume", std::string(session_uuid)};
    args.insert(args.end(), model_options().begin(), model_options().end());
    return args;
}

// "--session-id" opens the new session under an id the wrapper picked itself, which is why
// init_session can publish that id before the program has printed anything.
std::vector<std::string> init_args(std::string_view session_uuid) {
    std::vector<std::string> args{"-p", "--session-id", std::string(session_uuid)};
    args.insert(args.end(), model_options().begin(), model_options().end());
    return args;
}

// Runs one turn to its end for the init, resume and final paths, and reports through Captured
// instead of logging the outcome. With started false only start_error tells what happened; with
// started true the exit code and both outputs are filled, whatever the code is.
WrapperState::Captured WrapperState::run_cli(const std::vector<std::string>& args, const std::string& prompt) const {
    SpawnOptions options;
    options.env.push_back({"TALVO_SESSION_ID", std::nullopt});
    options.stdin_text = prompt;
    // A turn that outlived a killed wrapper would run on for nobody, beside the next wrapper's; so
    // would what the program starts itself, which stays in the program's own process group. The
    // group is recorded before the program runs, for whoever comes after a wrapper killed outright.
    options.lifetime = ChildLifetime::ends_with_caller;
    options.group = ChildGroup::leads_own;
    // Called while the program is already running, so a group that cannot be recorded is logged
    // and the turn goes on. Without a group mark nothing is recorded.
    options.on_started = [this](Pid child) {
        if (const auto group = process_group_mark(child))
            if (auto recorded = record_turn_group(self_id, *group); !recorded)
                log(fmt::format("[PSYCHE] turn group not recorded: {}", recorded.error().message));
    };
    Captured captured;
    // The turn runs in the tracked store, made here when it is missing.
    auto cwd = ensure_psyche_dir();
    // Leaves before anything is spawned, so there is no turn group to forget on this path.
    if (!cwd) {
        captured.start_error = cwd.error().message;
        return captured;
    }
    options.cwd = std::move(*cwd);
    // cli_binary is read anew for each run, so a change made by handle_pulse_trigger_recovery
    // takes effect with the very next turn.
    auto run = spawn_capture_no_inherit(cli_binary, args, options);
    // Comes before the check of the result, so that the record is dropped after a failed start as
    // well as after a finished turn.
    forget_turn_group(self_id);
    if (!run) {
        captured.start_error = spawn_error_text(run.error());
        return captured;
    }
    // A non-zero exit code is still a started run. Output bytes that are not valid UTF-8 are
    // replaced, since the log and the reply parser work on text. A failed prompt write is kept
    // apart from a failed start, because the program may have answered all the same.
    captured.started = true;
    captured.exit_code = run->exit_code;
    captured.out = utf8_lossy(run->stdout_text);
    captured.err = utf8_lossy(run->stderr_text);
    if (run->stdin_error) captured.write_error = run->stdin_error->message;
    return captured;
}

// Callers run this before route_live_context_md_if_changed, so what the turn wrote is committed
// ahead of the routing. The argument only names the turn in the log.
void WrapperState::after_turn_commit(std::string_view what) const {
    log(fmt::format("auto-commit: git_commit_context after {}", what));
    git_commit_context(psyche_dir(), self_id);
}

// The alarms block is added after the envelope has been decoded, so its tags reach the model as
// written. It may be empty, and the prompt then ends with the message.
std::string WrapperState::compose_turn_prompt(std::string_view message) const {
    return current_time_line() + compose_llm_prompt_from_envelope(message) + compose_passive_context(self_id);
}

// Builds the first prompt of a session from standing material only: the time, psyche.md, the role
// text, the current context blocks and the alarms. No message is part of it, and a missing
// psyche.md is logged without stopping the session.
std::string WrapperState::compose_init_prompt() const {
    std::string prompt = current_time_line();
    if (auto psyche_md = read_psyche_md()) {
        prompt += *psyche_md;
        // Leaves one blank line before the role text whether or not the file ends with a line
        // feed: "A" and "A\n" both end up as "A\n\n".
        if (!prompt.ends_with('\n')) prompt += '\n';
        prompt += '\n';
    } else {
        log("init_session: no psyche.md found");
    }
    // {0} is positional, so the single argument fills both the agent name and the path. The marker
    // forms spelled out here must stay in step with parse_markers, which wants upper-case types
    // and a closer of the same type.
    prompt += fmt::format(
        "You are the Psyche of the live agent {0}. Your memory is agents/{0}/live_context.md in your working "
        "folder: keep it with the Write tool in the two-slice form, <live-context>...</live-context> for the "
        "agent and <project-context>...</project-context> for the project its Self works in. To answer the "
        "sender of a message, write [[REPLY]]your answer[[/REPLY]]; to tell your Self something, write "
        "[[NOTIFY]]what it should know[[/NOTIFY]].\n\n",
        self_id);
    prompt += build_current_context_blocks(self_id);
    prompt += compose_passive_context(self_id);
    return prompt;
}

// Runs one message through the existing session. The reply is absent with code -1 when the program
// could not start, and absent with the program's own code when it printed nothing; in both cases
// the commit, the routing and the ledger entry are skipped. Otherwise they follow in that order,
// after the message's rows are settled.
TurnResult WrapperState::resume_session_with_exit(std::string_view message) {
    log(msg_line(message));
    const std::string prompt = compose_turn_prompt(message);
    log_stdio_block(fmt::format("[STDIN] {} bytes to resume:", prompt.size()), prompt);
    // Has to precede the run: the routing after the turn acts on a changed live context, and the
    // program may rewrite that file while it runs.
    note_live_context_before_turn();
    const Captured run = run_cli(resume_args(session_uuid), prompt);
    // The turn's message is settled once the program has ended and its end is logged, before the
    // commit and routing that follow; an exit code of -1: it could not start or a signal ended it.
    const auto settle = [&] {
        // The exchange empties rows_in_turn, so a later turn cannot settle the same rows again.
        // Any code from 0 up, for instance 1, counts as fully handled; only a negative one is cut
        // short.
        settle_rows(std::exchange(rows_in_turn, {}), run.exit_code >= 0 ? Handled::fully : Handled::cut_short);
    };
    if (!run.started) {
        settle();
        return {std::nullopt, -1};
    }
    // A failed write is only logged, because output may have arrived even when the prompt was not
    // read to its end.
    if (run.write_error) log(fmt::format("[STDIN] resume_session_with_exit write failed: {}", *run.write_error));
    if (!trim_unicode_space(run.err).empty()) log_stdio_block("[PSYCHE] resume stderr:", run.err);
    // Tests the raw output, not the trimmed one. Output of nothing but white space passes, is
    // committed and routed, and gives an empty reply that resume_session_checked then turns down.
    if (run.out.empty()) {
        log(fmt::format("[PSYCHE] resume (exit={}): (no output)", run.exit_code));
        settle();
        return {std::nullopt, run.exit_code};
    }
    std::string reply = extract_reply_text(run.out);
    log_stdio_block(fmt::format("[PSYCHE] resume (exit={}):", run.exit_code), reply);
    settle();
    after_turn_commit("resume_session_with_exit");
    (void)route_live_context_md_if_changed(prompt, *this);
    (void)append_session_entry(self_id, session_uuid, "pulse");
    return {std::move(reply), run.exit_code};
}

// The last turn before the wrapper leaves. It returns true in every case, and the commit and
// routing run even when the program did not start, so that context already on disk is still saved.
// The reply goes to the log only.
bool WrapperState::final_session(std::string_view message) {
    log("INIT_SIGNOFF detected, firing final context save");
    const std::string prompt = compose_turn_prompt(message);
    log_stdio_block(fmt::format("[STDIN] {} bytes to final:", prompt.size()), prompt);
    note_live_context_before_turn();
    const Captured run = run_cli(resume_args(session_uuid), prompt);
    if (run.started) {
        if (run.write_error) log(fmt::format("[STDIN] final_session write failed: {}", *run.write_error));
        if (run.out.empty())
            log(fmt::format("[PSYCHE] final (exit={}): (no output)", run.exit_code));
        else
            log_stdio_block(fmt::format("[PSYCHE] final (exit={}):", run.exit_code), extract_reply_text(run.out));
        if (!trim_unicode_space(run.err).empty()) log_stdio_block("[PSYCHE] final stderr:", run.err);
    }
    after_turn_commit("final_session");
    (void)route_live_context_md_if_changed(std::nullopt, *this);
    log("Final psyche invocation complete, wrapper exiting");
    return true;
}

// Opens a session under a fresh id. It returns true once the program has run, even with a non-zero
// exit code; on false, session_uuid and last_fresh_launch hold what they held before the call.
bool WrapperState::init_session() {
    // No session is announced that no program will ever receive.
    if (!find_program(cli_binary)) {
        log(fmt::format("{}{}: not found on PATH", PSYCHE_START_FAILED_LINE, cli_binary));
        return false;
    }
    // The old values are kept for the rollback below, and the new ones must be in place before
    // publish_state, which writes the members as they stand.
    const std::string previous_uuid = std::exchange(session_uuid, random_uuid());
    const auto previous_launch = std::exchange(last_fresh_launch, std::chrono::steady_clock::now());
    // Published before the turn: `live start` waits for this session, never for the model.
    if (auto published = publish_state(); !published)
        log(fmt::format("init_session: wrapper-state publish failed: {}", published.error().message));
    const std::string prompt = compose_init_prompt();
    log_stdio_block(fmt::format("[STDIN] {} bytes to init:", prompt.size()), prompt);
    note_live_context_before_turn();
    const Captured run = run_cli(init_args(session_uuid), prompt);
    if (!run.started) {
        log(fmt::format("{}{}: {}", PSYCHE_START_FAILED_LINE, cli_binary, run.start_error));
        // Both members are restored before the state is published again, so that readers stop
        // seeing a session that was never opened.
        session_uuid = previous_uuid;
        last_fresh_launch = previous_launch;
        (void)publish_state();
        return false;
    }
    if (run.write_error) log(fmt::format("[STDIN] init_session write failed: {}", *run.write_error));
    if (!trim_unicode_space(run.err).empty()) log_stdio_block("[PSYCHE] init stderr:", run.err);
    if (run.out.empty())
        log(fmt::format("[PSYCHE] init (exit={}): (no output)", run.exit_code));
    else
        log_stdio_block(fmt::format("[PSYCHE] init (exit={}):", run.exit_code), extract_reply_text(run.out));
    after_turn_commit("init_session");
    (void)route_live_context_md_if_changed(prompt, *this);
    return true;
}

// Success is judged by the reply alone: text with exit code 1 is returned, while a blank reply
// with exit code 0 gives nothing.
std::optional<std::string> WrapperState::resume_session_checked(std::string_view message) {
    auto [reply, exit_code] = resume_session_with_exit(message);
    (void)exit_code;
    if (!reply || trim_unicode_space(*reply).empty()) return std::nullopt;
    return reply;
}

// Sends the same message to the same session at most twice: with the current program, then with
// "ccs" if the current one is "claude". Any other program gets a single try.
void WrapperState::handle_pulse_trigger_recovery(std::string_view message) {
    if (resume_session_checked(message)) {
        log(fmt::format("[PULSE] recovery tier 1 ok ({})", cli_binary));
        return;
    }
    log(fmt::format("[PULSE] recovery tier 1 failed ({})", cli_binary));
    if (cli_binary == "claude") {
        // Set before the retry because run_cli reads the member. A successful retry leaves "ccs"
        // in place for later turns; a failed one puts "claude" back.
        cli_binary = "ccs";
        if (resume_session_checked(message)) {
            log("[PULSE] recovery tier 2 ok (ccs)");
            return;
        }
        cli_binary = "claude";
        log("[PULSE] recovery tier 2 failed (ccs)");
    }
    log("[PULSE] recovery exhausted");
}

// Without a readable status the generation is taken as 1. The results of the three steps are
// dropped, so a failure in one does not keep the next from running.
void WrapperState::emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid) {
    const auto status = read_psyche_status(self_id);
    const std::uint32_t generation = status ? status->generation : 1;
    (void)seal_and_rotate(self_id, generation);
    (void)append_session_entry(self_id, session_uuid, "boot");
    (void)bump_tracked_agent_info(self_id, "boot", {}, std::nullopt);
}

}  // namespace talvo
