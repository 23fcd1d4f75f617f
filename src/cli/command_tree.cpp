// The lists of the command tree: per group its subcommands, defined in the handlers files, in the
// order help lists them; and `live`, the group of the live-agent subcommands.

#include "cli/command_tree.hpp"

#include <array>
#include <optional>

#include "cli/dispatch.hpp"

namespace talvo {

// Collects subcommand definitions made elsewhere into two constant arrays of pointers, one for the
// top level and one nested below `live`. The parser declares the top array, and binding the `live`
// value makes it descend into the second; a run goes the same way, from the outer command through
// dispatch to the nested one. The arrays hold only addresses, so they don't depend on the order in
// which the definitions are initialized. A new subcommand needs both a declaration here and an
// array entry, since without the entry the parser never offers it.
extern const Subcommand LIVE_START_COMMAND, LIVE_STOP_COMMAND, LIVE_LIST_COMMAND, LIVE_COMMUNE_COMMAND,
    LIVE_PULSE_WAIT_COMMAND, LIVE_LIST_PSYCHES_COMMAND, LIVE_PSYCHE_DOWNLOAD_COMMAND, LIVE_CLEAR_PSYCHE_COMMAND,
    LIVE_SUPPRESS_DRIFT_COMMAND, LIVE_REVIVE_COMMAND, LIVE_BOOT_SPINE_COMMAND, LIVE_SIGNOFF_COMMAND,
    LIVE_AMEND_SIGNOFF_COMMAND, LIVE_FORK_COMMAND, LIVE_PICK_SPEC_COMMAND;

// These stay outside the unnamed namespace: declared inside it, they would name separate objects
// with internal linkage, and the definitions elsewhere would not match.
extern const Subcommand SETUP_COMMAND, POLL_COMMAND, SEND_COMMAND, RING_COMMAND, LIST_COMMAND, WHOAMI_COMMAND,
    STOP_COMMAND, CLEANUP_SESSION_COMMAND, GSD_SETUP_COMMAND, REBOOT_COMMAND, SIGNOFF_COMMAND, STASH_COMMAND,
    REPLY_COMMAND, SESSION_RESUME_COMMAND, PLUGIN_SESSION_START_COMMAND, NEW_ALARM_COMMAND, VERSION_REMIND_COMMAND,
    HOOK_SUBAGENT_START_COMMAND, HOOK_SUBAGENT_STOP_COMMAND, LIST_WORKING_COMMAND, PSYCHE_WRAPPER_COMMAND,
    SPINE_WRAPPER_COMMAND, TOUCH_WRAPPER_COMMAND, HOOK_CHECK_COMMAND, HOOK_IDLE_COMMAND, HOOK_PROMPT_COMMAND,
    DOCTOR_COMMAND, ECHO_COMMUNE_COMMAND;

namespace {

// ---- talvo live <subcommand> ----

constexpr std::array LIVE_COMMANDS = {
    &LIVE_START_COMMAND,           &LIVE_STOP_COMMAND,         &LIVE_LIST_COMMAND,
    &LIVE_COMMUNE_COMMAND,         &LIVE_PULSE_WAIT_COMMAND,   &LIVE_LIST_PSYCHES_COMMAND,
    &LIVE_PSYCHE_DOWNLOAD_COMMAND, &LIVE_CLEAR_PSYCHE_COMMAND, &LIVE_SUPPRESS_DRIFT_COMMAND,
    &LIVE_REVIVE_COMMAND,          &LIVE_BOOT_SPINE_COMMAND,   &LIVE_SIGNOFF_COMMAND,
    &LIVE_AMEND_SIGNOFF_COMMAND,   &LIVE_FORK_COMMAND,         &LIVE_PICK_SPEC_COMMAND,
};

// `live` runs the live subcommand it was given.
struct LiveCommand final : CommandValue {
    static constexpr std::string_view NAME = "live";
    static constexpr const char* ABOUT = "Live agent subcommands";
    // Set by the parser's callback for the chosen subcommand. It stays empty for `live` alone,
    // which the parser answers with help before anything runs.
    std::optional<Command> command;

    // Declaring the group counts as an argument, so `talvo live` misses the shortcut for bare
    // commands and reaches the full tree, which prints the help.
    void bind(Args& a) override { a.subcommands("command", command, LIVE_COMMANDS); }
    // Wrapping the nested command in its own Cli lets dispatch treat it like a top-level one.
    int run() const override { return dispatch(Cli{command}); }
};

constexpr Subcommand LIVE_COMMAND = subcommand<LiveCommand>();

// ---- talvo <subcommand> ----

// Hidden ones included, in the order help lists the visible ones.
constexpr std::array TOP_COMMANDS = {
    &SETUP_COMMAND,
    &POLL_COMMAND,
    &SEND_COMMAND,
    &RING_COMMAND,
    &LIST_COMMAND,
    &WHOAMI_COMMAND,
    &STOP_COMMAND,
    &CLEANUP_SESSION_COMMAND,
    &GSD_SETUP_COMMAND,
    &REBOOT_COMMAND,
    &SIGNOFF_COMMAND,
    &STASH_COMMAND,
    &REPLY_COMMAND,
    &SESSION_RESUME_COMMAND,
    &PLUGIN_SESSION_START_COMMAND,
    &LIVE_COMMAND,
    &NEW_ALARM_COMMAND,
    &VERSION_REMIND_COMMAND,
    &HOOK_SUBAGENT_START_COMMAND,
    &HOOK_SUBAGENT_STOP_COMMAND,
    &LIST_WORKING_COMMAND,
    &PSYCHE_WRAPPER_COMMAND,
    &SPINE_WRAPPER_COMMAND,
    &TOUCH_WRAPPER_COMMAND,
    &HOOK_CHECK_COMMAND,
    &HOOK_IDLE_COMMAND,
    &HOOK_PROMPT_COMMAND,
    &DOCTOR_COMMAND,
    &ECHO_COMMUNE_COMMAND,
};

}  // namespace

// Read by both the full tree and the shortcut for a command named alone, so one entry serves both.
CommandGroup top_commands() {
    return TOP_COMMANDS;
}

CommandGroup live_commands() {
    return LIVE_COMMANDS;
}

}  // namespace talvo
