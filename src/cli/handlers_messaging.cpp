// The messaging commands: setup, poll, send (alias deliver), ring (alias ask), the deprecated reply,
// new-alarm.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_tree.hpp"
#include "commands/new_alarm.hpp"
#include "commands/poll.hpp"
#include "commands/send.hpp"

namespace talvo {
namespace {

// Turns the messaging command lines into calls on the perch, polling, sending and alarm workers.
// bind() writes each argument into a field, whose initializer doubles as the default, and run()
// forwards the fields and returns the worker's int as the status. Commands with many settings pack
// them into an options struct, while the small ones pass plain arguments. Checking IDs, modes and
// times is left to the workers.
struct SetupCommand final : CommandValue {
    static constexpr std::string_view NAME = "setup";
    static constexpr const char* ABOUT = "Register a perch (listener inbox)";
    std::string id;
    std::string mode = "listen";

    void bind(Args& a) override {
        a.positional("id", id);
        // The default is the field's initializer, so `setup a1` runs with mode "listen".
        // Default::shown is set because there is a default worth displaying; the empty string is
        // the help text.
        a.positional("mode", mode, "", {.default_value = Default::shown});
    }
    int run() const override { return run_setup(id, mode); }
};

// Carries the settings of one polling run. Its mode has the same "listen" default as `setup`,
// written out separately, so a change to one does not reach the other.
struct PollCommand final : CommandValue {
    static constexpr std::string_view NAME = "poll";
    static constexpr const char* ABOUT = "Poll for incoming messages";
    std::string id;
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 500;  // TCP accept time-out in milliseconds
    // Empty means no ID was supplied, in which case the help text promises a generated one.
    std::optional<std::string> session_id;
    // Optional because "no pulse" must differ from every number, zero included.
    std::optional<std::uint64_t> pulse_interval;  // seconds
    bool once = false;

    void bind(Args& a) override {
        a.positional("id", id);
        a.positional("mode", mode, "", {.default_value = Default::shown});
        a.flag("setup", setup);
        a.flag("live", live);
        a.flag("psyche", psyche);
        // The initializer, 500, is what applies when the option is absent. The help text repeats
        // that number by hand, so change the two together.
        a.option("timeout", timeout, "TCP accept timeout in milliseconds (default: 500)",
                 {.default_value = Default::shown});
        a.option("session_id", session_id, "Use this session ID instead of generating one (accepts Claude Code UUID)");
        a.option("pulse_interval", pulse_interval,
                 "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message");
        a.flag("once", once,
               "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
               "behavior is stream mode (long-running, one <EVENT> line per delivery)");
    }
    int run() const override {
        // Two fields gain their unit on the way: timeout becomes timeout_ms and pulse_interval
        // becomes pulse_interval_secs. No value is converted, so the units promised in the help
        // text are the ones run_poll receives. Designated initializers must follow the order in
        // which PollOptions declares its fields.
        return run_poll(PollOptions{.id = id,
                                    .mode = mode,
                                    .setup = setup,
                                    .live = live,
                                    .psyche = psyche,
                                    .timeout_ms = timeout,
                                    .session_id = session_id,
                                    .pulse_interval_secs = pulse_interval,
                                    .once = once});
    }
};

// Collects only the addressing and the delivery choice. No argument holds the message text, so
// run_send has to obtain it by other means.
struct SendCommand final : CommandValue {
    static constexpr std::string_view NAME = "send";
    static constexpr const char* ABOUT = "Send a message to a target perch (fire-and-forget)";
    static constexpr const char* ALIAS = "deliver";
    std::string target;
    std::optional<std::string> from;
    std::optional<std::string> reply_to;
    bool deferred = false;

    void bind(Args& a) override {
        a.positional("target", target);
        a.positional("from", from);
        // May be combined with any target and sender; nothing here relates the three, and run_send
        // receives them all.
        a.option("reply_to", reply_to, "Reply to a sender (formerly standalone reply command)");
        a.flag("deferred", deferred, "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence");
    }
    int run() const override {
        return run_send(SendOptions{.target = target, .from = from, .reply_to = reply_to, .deferred = deferred});
    }
};

// Shares its two positional arguments with `send` but calls run_ring, which waits for the answer.
// It has no deferred option, since help describes that as delivery without a wake.
struct RingCommand final : CommandValue {
    static constexpr std::string_view NAME = "ring";
    static constexpr const char* ABOUT = "Send a message and wait for reply (alias: ask)";
    static constexpr const char* ALIAS = "ask";
    std::string target;
    std::optional<std::string> from;

    void bind(Args& a) override {
        a.positional("target", target);
        a.positional("from", from);
    }
    int run() const override { return run_ring(target, from); }
};

// Still works through its own worker, run_reply, instead of being rewritten into a `send` call. It
// prints no deprecation warning here; being hidden and the help text are the only signs.
struct ReplyCommand final : CommandValue {
    static constexpr std::string_view NAME = "reply";
    static constexpr const char* ABOUT = "Deprecated: use `send --reply-to` instead";
    static constexpr Shown SHOWN = Shown::hidden;
    std::string sender;
    std::optional<std::string> my_id;

    void bind(Args& a) override {
        a.positional("sender", sender);
        a.positional("my_id", my_id);
    }
    int run() const override { return run_reply(sender, my_id); }
};

// Gathers up to three sources for an alarm's text without choosing between them: words on the
// command line, a file, or standard input. The order of preference in the help text is applied by
// run_new_alarm, which receives both the path and the words.
struct NewAlarmCommand final : CommandValue {
    static constexpr std::string_view NAME = "new-alarm";
    static constexpr const char* ABOUT =
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
        "$TALVO because the Self listener owns firing. See Phase 18.7)";
    std::string self_id;
    // Kept as the text typed; it is not parsed or checked here.
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;  // every word from the first message word on, in order

    void bind(Args& a) override {
        a.positional("self_id", self_id);
        a.positional("time_spec", time_spec);
        a.option("message_file", message_file,
                 "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
                 "when set. Positional message args still win over both (MSYS-safe transports, D-14)");
        // Must follow the two single positionals, as it takes whatever words remain. With "call
        // back" after the time, message is {"call", "back"}; with nothing after it, the vector is
        // empty and the other sources can apply.
        a.words("message", message);
    }
    int run() const override { return run_new_alarm(self_id, time_spec, message_file, message); }
};

}  // namespace

// External linkage through `extern` is needed here, because the structs themselves cannot be named
// from another file.
extern constexpr Subcommand SETUP_COMMAND = subcommand<SetupCommand>();
extern constexpr Subcommand POLL_COMMAND = subcommand<PollCommand>();
extern constexpr Subcommand SEND_COMMAND = subcommand<SendCommand>();
extern constexpr Subcommand RING_COMMAND = subcommand<RingCommand>();
extern constexpr Subcommand REPLY_COMMAND = subcommand<ReplyCommand>();
extern constexpr Subcommand NEW_ALARM_COMMAND = subcommand<NewAlarmCommand>();

}  // namespace talvo
