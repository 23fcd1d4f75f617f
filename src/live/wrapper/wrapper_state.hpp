// The Psyche wrapper: the one long-lived process (`_psyche-wrapper`) that drives a live agent's
// Psyche session with the CLI program, turn by turn, on one WrapperState.
//
// Start-up: the state comes from the command line, or, when this wrapper was started by a
// predecessor at a hand-off (QEL_WRAPPER_HANDOFF = "1"), from the Psyche's wrapper-state.json,
// which is then deleted and written again to the flat Psyche folder. A cold start takes no state
// file over: the file a previous wrapper published stays behind after it ends and names a session
// that is over.
//
// Log: one line "[%H:%M:%S] message" per message in wrapper_log_path(self_id) (0600 in a 0700
// folder made at construction; prompts and replies go there). Only a regular file with no other
// name is appended to (a link, FIFO or hard link in its place gets no line, and the open never
// waits), and nothing is logged when the log folder is not the user's own (log_path empty).
// Streams are written as a header line and untimed lines ">>>  " + line, or the one line
// ">>>  (empty)"; of a stream longer than LOG_BLOCK_HEAD_BYTES + LOG_BLOCK_TAIL_BYTES only its
// first and last bytes are written, with the line ">>>  [... N bytes left out, M bytes in all
// ...]" between them. Once the file has reached WRAPPER_LOG_ROLL_BYTES it is renamed to the same
// name with ".1" added (replacing the older one) and a new file begins. The file is opened for
// every line and every failure is ignored.
//
// The main loop (main_loop.cpp) runs one inner `poll` child per turn and gives what it prints to
// the first arm that claims it, else to one Psyche turn (psyche_turns.cpp) whose REPLY and NOTIFY
// markers are delivered in the Psyche's name. The orphan check, the echo-commune gate, the
// hand-off and the FIRE_ECHO_COMMUNE_NOW and file-drop arms are WrapperHooks, so that they can be
// supplied on their own; their defaults answer "alive", do nothing, find no target and claim
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records/exec_handoff.hpp"
#include "live/wrapper/context_routing.hpp"
#include "live/wrapper/control_arms.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "platform/error.hpp"

namespace talvo {

class WrapperState;

// The command line of `_psyche-wrapper`.
struct WrapperArgs {
    std::string self_id;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    bool pulse_psyche = false;
};

// What the log keeps of one long stream: its first and its last bytes.
inline constexpr std::size_t LOG_BLOCK_HEAD_BYTES = 4096;
inline constexpr std::size_t LOG_BLOCK_TAIL_BYTES = 4096;
// The size at which the log is rolled over.
inline constexpr std::uintmax_t WRAPPER_LOG_ROLL_BYTES = std::uintmax_t{8} << 20;

// Inner polls in a row with empty output after which the loop ends.
inline constexpr int MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// A fresh Psyche session once this much time has passed since the last one.
inline constexpr std::chrono::seconds FRESH_SESSION_PERIOD{86400};

// Why the main loop ended. start_failed: the cold start's fresh session could not be started; the
// loop never ran and no clean-up was done.
enum class LoopEnd { signoff, orphan, ready_gone, poll_failed, empty_backstop, start_failed };

// The process's exit status for a loop end: 0 after a signoff, an orphan or a missing `ready`;
// 1 after a poll that could not start, the empty-output backstop or a failed start.
int loop_end_status(LoopEnd end);

struct WrapperHooks {
    // True when the Self is confirmed gone (the hook has done the agent's teardown then).
    std::function<bool(WrapperState&)> orphan_confirmed = [](WrapperState&) { return false; };
    // The echo-commune cadence gate; may start a detached echo commune or set next_pulse_override.
    std::function<void(WrapperState&)> echo_commune_gate = [](WrapperState&) {};
    // The executable a hand-off would move to, when one is pending.
    std::function<std::optional<std::filesystem::path>()> handoff_target = [] {
        return std::optional<std::filesystem::path>();
    };
    // Performs the hand-off; ends the process when the successor starts, returns when it failed.
    std::function<void(WrapperState&, const std::filesystem::path&)> perform_handoff =
        [](WrapperState&, const std::filesystem::path&) {};
    // The FIRE_ECHO_COMMUNE_NOW arm: true when it claimed the output.
    std::function<bool(WrapperState&, std::string_view)> fire_echo_commune_arm = [](WrapperState&,
                                                                                    std::string_view) { return false; };
    // The file-drop arm.
    std::function<FileDropOutcome(WrapperState&, std::string_view)> file_drop_arm =
        [](WrapperState&, std::string_view) { return FileDropOutcome::Miss; };
};

// Monotonic time of a UNIX time, for the launch time of a hand-off state: now for an epoch that is
// now or later, or whose age does not fit (in seconds or as a monotonic point).
std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch);
// UNIX seconds of a monotonic point.
std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point point);

// True when a line of the output, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_trigger(std::string_view output);

// The inner poll's arguments: "poll", the Psyche's id, "listen", "--psyche", then
// "--pulse-interval" and the interval only when it is above 0, then "--once".
std::vector<std::string> inner_poll_args(std::string_view psyche_id, std::uint64_t pulse_interval);

// The argument list of a resumed or final turn (13 words, "-p" first).
std::vector<std::string> resume_args(std::string_view session_uuid);
// The argument list of a fresh session: "-p", "--session-id", the uuid, then the model options.
std::vector<std::string> init_args(std::string_view session_uuid);

// What a Psyche turn gave: the reply (none when the program could not be started or printed
// nothing) and its exit code (-1 when it could not be started or had none).
using TurnResult = std::pair<std::optional<std::string>, int>;

class WrapperState : public ResumeRespawnDispatcher {
public:
    // `new`: builds the state, loads (deletes and republishes) a hand-off state when
    // QEL_WRAPPER_HANDOFF is "1", and makes the log folder.
    static WrapperState create(const WrapperArgs& args);

    std::string self_id;
    std::string psyche_id;
    std::string session_uuid;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint32_t iteration = 0;
    std::filesystem::path log_path;
    std::filesystem::path exe;
    std::string cli_binary = "claude";
    std::chrono::steady_clock::time_point last_fresh_launch;
    std::optional<std::uint64_t> next_pulse_override;
    bool hydrated_from_handoff = false;
    mutable bool live_ctx_route_in_flight = false;
    bool pulse_psyche = false;
    // Rows whose turn was cut short, left claimed by this process for the next wrapper.
    std::vector<std::int64_t> kept_back_rows;
    // The rows of the message the next resumed turn is about; settled as soon as its program has
    // ended (before the commit and routing that follow), and emptied then.
    std::vector<std::int64_t> rows_in_turn;
    // live_context.md as the last turn found it before its program ran (content none: no readable
    // file), so that the routing after it can tell whether the turn wrote the file. A corrective
    // turn keeps what the turn before it found. Not taken: the routing counts the file as written.
    struct LiveContextBeforeTurn {
        bool taken = false;
        std::optional<std::string> content;
    };
    LiveContextBeforeTurn live_context_before_turn;

    WrapperHooks hooks;
    // The last hand-off that could not be started or whose successor died at once.
    std::optional<FailedHandoff> failed_handoff;

    // The main loop; returns after cleanup (none after a failed start) with why it ended.
    LoopEnd run();

    void log(std::string_view message) const;
    void log_stdio_block(std::string_view header, std::string_view body) const;
    void drain_stale_init_signoffs() const;
    void cleanup() const;

    // Sets `pid` of the nested Psyche perch's info.json to this process (other members kept, also
    // in a record that is no PerchRecord); nothing when the record is missing or no JSON object.
    void mark_psyche_online() const;
    // Writes the hand-off state of the current session to the flat Psyche folder.
    Status publish_state() const;

    // The nested Psyche perch, and whether its `ready` file exists.
    std::filesystem::path psyche_perch() const;
    bool psyche_ready() const;

    // Psyche turns.
    TurnResult resume_session_with_exit(std::string_view message);
    bool final_session(std::string_view message);
    // A fresh session: a new uuid, published, then its first turn. False when the program cannot be
    // started (logged as PSYCHE_START_FAILED_LINE and the reason); the session, its launch time and
    // the published state then stay as they were.
    bool init_session();
    std::optional<std::string> resume_session_checked(std::string_view message);
    void handle_pulse_trigger_recovery(std::string_view message);
    static void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid);

    // The prompt of a resumed or final turn.
    std::string compose_turn_prompt(std::string_view message) const;
    // The prompt of a fresh session.
    std::string compose_init_prompt() const;

    // Notes live_context.md as a turn finds it (live_context_before_turn); nothing inside a routing.
    void note_live_context_before_turn();
    // Whether live_context.md changed since the turn's note (true without one).
    bool turn_wrote_live_context() const;

    // Reads the Psyche's live_context.md back and routes it (with one corrective turn through the
    // dispatcher when its project slice is missing although the prompt carried project context).
    // After a turn that routes no live slice, the kept direct live slice is put back only over a
    // file the turn wrote.
    RouteLiveCtxOutcome route_live_context_md_if_changed(const std::optional<std::string>& last_prompt,
                                                         ResumeRespawnDispatcher& dispatcher);

    // ResumeRespawnDispatcher: a resumed turn on the text.
    TurnResult resume(std::string_view prompt) override { return resume_session_with_exit(prompt); }

    // Main-loop pieces.
    std::uint64_t select_pulse_period();
    // The spool rows of the message the last inner poll printed: the Psyche's rows this process
    // holds claims on, less those kept back from turns cut short. None when the spool cannot be read.
    std::vector<std::int64_t> handed_rows() const;
    // Settles the rows of a handled message: marked delivered once the message was fully handled
    // (an arm took it, or its turn's program ended by itself); kept claimed by this process when its
    // turn was cut short (the program could not start or died on a signal), so that this wrapper
    // does not retry it and the next wrapper finds it pending.
    enum class Handled { fully, cut_short };
    void settle_rows(const std::vector<std::int64_t>& rows, Handled handled);
    std::optional<std::pair<int, std::string>> poll_psyche();
    void deliver_markers(std::string_view reply, std::string_view inbound) const;
    // Logs and performs a hand-off to the target (step 4 of a turn, or after a poll's deferral);
    // returns when it failed.
    void try_handoff(const std::filesystem::path& target, bool from_defer);

private:
    // Runs one turn of the program; the caller logs around it.
    struct Captured {
        bool started = false;
        int exit_code = -1;
        std::string out;
        std::string err;
        std::optional<std::string> write_error;
        std::string start_error;  // why it could not be started
    };
    Captured run_cli(const std::vector<std::string>& args, const std::string& prompt) const;
    // Appends to the log, rolling it over first once it is full.
    void append_log(std::string_view text) const;
    void after_turn_commit(std::string_view what) const;
};

}  // namespace talvo
