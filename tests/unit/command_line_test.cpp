#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace talvo {
// Readable failures: gtest finds these through the variants' template arguments.
void PrintTo(const Commands& command, std::ostream* os) {
    *os << describe(command);
}
void PrintTo(const LiveCommands& command, std::ostream* os) {
    *os << describe(command);
}
}  // namespace talvo

using namespace talvo;
using Args = std::vector<std::string>;

namespace {

std::string join(const Args& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
    return out;
}

std::string outcome_text(const ParseOutcome& outcome) {
    if (const auto* cli = std::get_if<Cli>(&outcome))
        return cli->command ? "command " + describe(*cli->command) : "empty Cli";
    if (const auto* print = std::get_if<PrintText>(&outcome)) return "print: " + print->text;
    return "usage error: " + std::get<UsageError>(outcome).message;
}

// The command the words parse into; fails the test when they do not.
std::optional<Commands> command_of(const Args& args) {
    const ParseOutcome outcome = parse_command_line(args);
    const auto* cli = std::get_if<Cli>(&outcome);
    if (cli == nullptr || !cli->command) {
        ADD_FAILURE() << join(args) << " gave " << outcome_text(outcome);
        return std::nullopt;
    }
    return cli->command;
}

LiveCommands live_of(const Args& args) {
    Args full{"live"};
    full.insert(full.end(), args.begin(), args.end());
    auto command = command_of(full);
    if (!command) return LiveListPsychesCommand{};
    return std::get<LiveCommand>(*command).command;
}

// The usage error the words are refused with; fails the test when they are not.
std::string usage_error_of(const Args& args) {
    const ParseOutcome outcome = parse_command_line(args);
    const auto* error = std::get_if<UsageError>(&outcome);
    if (error == nullptr) {
        ADD_FAILURE() << join(args) << " should be refused, gave " << outcome_text(outcome);
        return {};
    }
    EXPECT_EQ(error->exit_status, EXIT_USAGE) << join(args);
    EXPECT_TRUE(error->message.starts_with("talvo: ")) << error->message;
    EXPECT_TRUE(error->message.ends_with("\n")) << error->message;
    return error->message;
}

PrintText print_of(const Args& args) {
    const ParseOutcome outcome = parse_command_line(args);
    const auto* print = std::get_if<PrintText>(&outcome);
    if (print == nullptr) {
        ADD_FAILURE() << join(args) << " should print, gave " << outcome_text(outcome);
        return {};
    }
    return *print;
}

// The first word of every line in the help's subcommand list.
std::vector<std::string> listed_subcommands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    std::string line;
    bool in_list = false;
    while (std::getline(lines, line)) {
        if (line == "Subcommands:") {
            in_list = true;
        } else if (in_list && line.starts_with("  ")) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            names.push_back(name);
        } else if (in_list) {
            break;
        }
    }
    return names;
}

struct ParseCase {
    Args args;
    Commands expected;
};

}  // namespace

TEST(CommandLineTest, EveryTopLevelSubcommandAndAliasParsesIntoItsValue) {
    const ParseCase cases[] = {
        {{"setup", "a"}, SetupCommand{"a", "listen"}},
        {{"setup", "a", "push"}, SetupCommand{"a", "push"}},
        {{"poll", "x"}, PollCommand{"x", "listen", false, false, false, 500, std::nullopt, std::nullopt, false}},
        {{"poll", "x", "stream", "--setup", "--live", "--psyche", "--timeout", "0", "--session-id", "S",
          "--pulse-interval", "30", "--once"},
         PollCommand{"x", "stream", true, true, true, 0, "S", 30, true}},
        {{"poll", "a-psyche", "listen", "--psyche", "--pulse-interval", "900", "--once"},
         PollCommand{"a-psyche", "listen", false, false, true, 500, std::nullopt, 900, true}},
        {{"poll", "--live", "a", "listen"}, PollCommand{"a", "listen", false, true, false, 500}},
        {{"send", "t"}, SendCommand{"t"}},
        {{"send", "t", "f", "--reply-to", "r", "--deferred"}, SendCommand{"t", "f", "r", true}},
        {{"deliver", "t", "f"}, SendCommand{"t", "f"}},
        {{"ring", "t"}, RingCommand{"t"}},
        {{"ask", "t", "f"}, RingCommand{"t", "f"}},
        {{"list"}, ListCommand{false, false, false, false}},
        {{"list", "--verbose"}, ListCommand{false, false, false, true}},
        {{"list", "--all", "--verbose"}, ListCommand{true, false, false, true}},
        {{"list", "--offline", "--here"}, ListCommand{false, true, true, false}},
        {{"whoami"}, WhoamiCommand{}},
        {{"stop"}, StopCommand{std::nullopt, false}},
        {{"stop", "a", "--all"}, StopCommand{"a", true}},
        {{"cleanup-session"}, CleanupSessionCommand{}},
        {{"cleanup-session", "S"}, CleanupSessionCommand{"S"}},
        {{"gsd-setup"}, GsdSetupCommand{}},
        {{"reboot"}, RebootCommand{}},
        {{"reboot", "a"}, RebootCommand{"a"}},
        {{"signoff", "a"}, SignoffCommand{"a"}},
        {{"signoff", "a", "yes"}, SignoffCommand{"a", "yes"}},
        {{"stash", "a", "no"}, StashCommand{"a", "no"}},
        {{"reply", "s"}, ReplyCommand{"s"}},
        {{"reply", "s", "me"}, ReplyCommand{"s", "me"}},
        {{"session-resume"}, SessionResumeCommand{}},
        {{"plugin-session-start"}, PluginSessionStartCommand{}},
        {{"live", "list-psyches"}, LiveCommand{LiveListPsychesCommand{}}},
        {{"new-alarm", "test-id", "+1h", "reminder", "body"},
         NewAlarmCommand{"test-id", "+1h", {}, {"reminder", "body"}}},
        {{"new-alarm", "a", "T"}, NewAlarmCommand{"a", "T", {}, {}}},
        {{"version-remind", "1.10.9"}, VersionRemindCommand{"1.10.9"}},
        {{"hook-subagent-start"}, HookSubagentStartCommand{}},
        {{"hook-subagent-stop"}, HookSubagentStopCommand{}},
        {{"list-working"}, ListWorkingCommand{}},
        {{"list-working", "me"}, ListWorkingCommand{"me"}},
        {{"_psyche-wrapper", "a", "60", "4294967295", "sess", "1"},
         PsycheWrapperCommand{"a", 60, 4294967295u, "sess", "1"}},
        {{"_psyche-wrapper", "a", "18446744073709551615", "0", "", "0"},
         PsycheWrapperCommand{"a", 18446744073709551615u, 0, "", "0"}},
        {{"_spine-wrapper", "s", "t"}, SpineWrapperCommand{"s", "t"}},
        {{"_touch-wrapper", "s", "t"}, TouchWrapperCommand{"s", "t"}},
        {{"hook-check"}, HookCheckCommand{}},
        {{"hook-idle"}, HookIdleCommand{}},
        {{"hook-prompt"}, HookPromptCommand{}},
        {{"doctor"}, DoctorCommand{false}},
        {{"doctor", "--fix"}, DoctorCommand{true}},
        {{"_echo-commune", "u", "s", "p"}, EchoCommuneCommand{false, false, "u", "s", "p"}},
        {{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"},
         EchoCommuneCommand{true, true, "u", "s", "p"}},
        {{"_echo-commune", "u", "s", "p", "--force"}, EchoCommuneCommand{true, false, "u", "s", "p"}},
    };
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        auto actual = command_of(c.args);
        if (!actual) continue;
        EXPECT_EQ(*actual, c.expected) << join(c.args);
        covered.insert(c.expected.index());
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<Commands>) << "a subcommand has no case";
}

TEST(CommandLineTest, EveryLiveSubcommandParsesIntoItsValue) {
    struct LiveCase {
        Args args;
        LiveCommands expected;
    };
    const LiveCase cases[] = {
        {{"start", "A"}, LiveStartCommand{"A", std::nullopt, false}},
        {{"start", "A", "--period", "0", "--pulse-psyche"}, LiveStartCommand{"A", 0, true}},
        {{"stop"}, LiveStopCommand{std::nullopt, false}},
        {{"stop", "A", "--all"}, LiveStopCommand{"A", true}},
        {{"list"}, LiveListCommand{false, false, false, false}},
        {{"list", "--verbose"}, LiveListCommand{false, false, false, true}},
        {{"list", "--here", "--offline"}, LiveListCommand{false, true, true, false}},
        {{"commune"}, LiveCommuneCommand{}},
        {{"commune", "me"}, LiveCommuneCommand{"me"}},
        {{"pulse-wait", "5"}, LivePulseWaitCommand{5}},
        {{"list-psyches"}, LiveListPsychesCommand{}},
        {{"psyche-download"}, LivePsycheDownloadCommand{}},
        {{"psyche-download", "me"}, LivePsycheDownloadCommand{"me"}},
        {{"clear-psyche"}, LiveClearPsycheCommand{}},
        {{"clear-psyche", "me"}, LiveClearPsycheCommand{"me"}},
        {{"suppress-drift", "me", "proj"}, LiveSuppressDriftCommand{"me", "proj"}},
        {{"revive", "A"}, LiveReviveCommand{"A", std::nullopt, false}},
        {{"revive", "--pulse-psyche", "A", "--period", "120"}, LiveReviveCommand{"A", 120, true}},
        {{"boot-spine", "A"}, LiveBootSpineCommand{"A"}},
        {{"signoff", "A"}, LiveSignoffCommand{"A", std::nullopt, std::nullopt}},
        {{"signoff", "A", "x", "-m", "bye"}, LiveSignoffCommand{"A", "x", "bye"}},
        {{"amend-signoff", "A"}, LiveAmendSignoffCommand{"A", {}}},
        {{"amend-signoff", "A", "one", "-m", "two"}, LiveAmendSignoffCommand{"A", {"one", "-m", "two"}}},
        {{"amend-signoff", "ID", "fixed", "the", "--verbose", "flag"},
         LiveAmendSignoffCommand{"ID", {"fixed", "the", "--verbose", "flag"}}},
        {{"amend-signoff", "A", "--", "-first", "word"}, LiveAmendSignoffCommand{"A", {"-first", "word"}}},
        {{"fork", "A", "B"}, LiveForkCommand{"A", "B", std::nullopt, false}},
        {{"fork", "A", "B", "--period", "120"}, LiveForkCommand{"A", "B", 120, false}},
        {{"fork", "--pulse-psyche", "A", "B"}, LiveForkCommand{"A", "B", std::nullopt, true}},
        {{"pick-spec"}, LivePickSpecCommand{}},
        {{"pick-spec", "--resolve", "A"}, LivePickSpecCommand{"A"}},
    };
    std::set<std::size_t> covered;
    for (const auto& c : cases) {
        EXPECT_EQ(live_of(c.args), c.expected) << join(c.args);
        covered.insert(c.expected.index());
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<LiveCommands>) << "a live subcommand has no case";
}

TEST(CommandLineTest, SignoffMessageFormsAgree) {
    const LiveCommands expected = LiveSignoffCommand{"ID", std::nullopt, "text"};
    EXPECT_EQ(live_of({"signoff", "ID", "-m", "text"}), expected);
    EXPECT_EQ(live_of({"signoff", "ID", "-mtext"}), expected);
    EXPECT_EQ(live_of({"signoff", "ID", "--message=text"}), expected);
    EXPECT_EQ(live_of({"signoff", "ID", "--message", "text"}), expected);
    EXPECT_EQ(live_of({"signoff", "-m", "text", "ID"}), expected);
    // The value of -m is taken as it stands, even when it looks like an option.
    EXPECT_EQ(live_of({"signoff", "ID", "-m", "--all"}),
              (LiveCommands{LiveSignoffCommand{"ID", std::nullopt, "--all"}}));
}

TEST(CommandLineTest, TrailingWordListTakesEveryWordAfterItsFirst) {
    // After the first message word every word is a message word, options and "--" included.
    EXPECT_EQ(command_of({"new-alarm", "a1", "T", "remind", "--message-file", "f", "-x"}),
              (Commands{NewAlarmCommand{"a1", "T", {}, {"remind", "--message-file", "f", "-x"}}}));
    EXPECT_EQ(command_of({"new-alarm", "a1", "T", "hi", "--", "-h", "[x,y]", "{}"}),
              (Commands{NewAlarmCommand{"a1", "T", {}, {"hi", "--", "-h", "[x,y]", "{}"}}}));
    // Before it, options are options; a first word that begins with "-" needs "--".
    EXPECT_EQ(command_of({"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"}),
              (Commands{NewAlarmCommand{"test-id", "+30m", std::filesystem::path("/tmp/x.txt"), {}}}));
    EXPECT_EQ(command_of({"new-alarm", "--message-file=f", "a1", "T", "hi"}),
              (Commands{NewAlarmCommand{"a1", "T", std::filesystem::path("f"), {"hi"}}}));
    EXPECT_EQ(command_of({"new-alarm", "a1", "T", "--", "-x", "body"}),
              (Commands{NewAlarmCommand{"a1", "T", {}, {"-x", "body"}}}));
    EXPECT_EQ(command_of({"new-alarm", "a1", "--", "T", "-x"}), (Commands{NewAlarmCommand{"a1", "T", {}, {"-x"}}}));
    EXPECT_EQ(command_of({"new-alarm", "a1", "T", "--message-file", "-x", "body"}),
              (Commands{NewAlarmCommand{"a1", "T", std::filesystem::path("-x"), {"body"}}}));
    usage_error_of({"new-alarm", "a1", "T", "-x", "body"});
    usage_error_of({"live", "amend-signoff", "A", "-x", "body"});
    usage_error_of({"new-alarm", "a1"});
    usage_error_of({"live", "amend-signoff"});
}

TEST(CommandLineTest, EmptyArgumentsArePresentAndEmpty) {
    EXPECT_EQ(command_of({"send", ""}), (Commands{SendCommand{""}}));
    EXPECT_EQ(command_of({"send", "t", "", "--reply-to", ""}), (Commands{SendCommand{"t", "", ""}}));
    EXPECT_EQ(command_of({"poll", "x", "--session-id", ""}),
              (Commands{PollCommand{"x", "listen", false, false, false, 500, ""}}));
    EXPECT_EQ(command_of({"poll", "x", "--session-id=", "--once"}),
              (Commands{PollCommand{"x", "listen", false, false, false, 500, "", std::nullopt, true}}));
    EXPECT_EQ(command_of({"new-alarm", "a", "", "--message-file", "", ""}),
              (Commands{NewAlarmCommand{"a", "", std::filesystem::path(""), {""}}}));
    EXPECT_EQ(live_of({"signoff", "A", "-m", ""}), (LiveCommands{LiveSignoffCommand{"A", std::nullopt, ""}}));
    EXPECT_EQ(live_of({"pick-spec", "--resolve="}), (LiveCommands{LivePickSpecCommand{""}}));
}

TEST(CommandLineTest, WordsThatNameSubcommandsAreOrdinaryValuesOnceOneIsChosen) {
    EXPECT_EQ(command_of({"send", "list", "setup"}), (Commands{SendCommand{"list", "setup"}}));
    EXPECT_EQ(command_of({"setup", "live"}), (Commands{SetupCommand{"live"}}));
    EXPECT_EQ(command_of({"reply", "help"}), (Commands{ReplyCommand{"help"}}));
    EXPECT_EQ(live_of({"signoff", "A", "start"}), (LiveCommands{LiveSignoffCommand{"A", "start"}}));
    EXPECT_EQ(live_of({"commune", "help"}), (LiveCommands{LiveCommuneCommand{"help"}}));
}

TEST(CommandLineTest, UnsignedIntegersAreDecimalDigitsThatFit) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;  // std::nullopt: refused
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"010", 10},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit three
    };
    for (const auto& c : cases) {
        if (c.value) {
            EXPECT_EQ(live_of({"pulse-wait", c.text}), (LiveCommands{LivePulseWaitCommand{*c.value}})) << c.text;
            EXPECT_EQ(live_of({"start", "A", "--period", c.text}), (LiveCommands{LiveStartCommand{"A", *c.value}}));
        } else {
            usage_error_of({"live", "pulse-wait", c.text});
            usage_error_of({"live", "start", "A", "--period", c.text});
            usage_error_of({"live", "fork", "A", "B", "--period=" + c.text});
            usage_error_of({"poll", "x", "--timeout", c.text});
            usage_error_of({"poll", "x", "--pulse-interval", c.text});
            usage_error_of({"_psyche-wrapper", "a", c.text, "1", "s", "1"});
        }
    }
    // The generation is 32 bits wide.
    EXPECT_EQ(command_of({"_psyche-wrapper", "a", "1", "4294967295", "s", "1"}),
              (Commands{PsycheWrapperCommand{"a", 1, 4294967295u, "s", "1"}}));
    usage_error_of({"_psyche-wrapper", "a", "1", "4294967296", "s", "1"});
    usage_error_of({"_psyche-wrapper", "a", "1", "-1", "s", "1"});
}

TEST(CommandLineTest, RefusesMalformedCommandLinesWithTheUsageStatus) {
    const Args cases[] = {
        {"list", "--all", "--offline"},
        {"live", "list", "--all", "--offline"},
        {"live", "timed-pulse", "test-id", "+1h", "body"},
        {"live", "start"},
        {"live", "revive"},
        {"live", "boot-spine"},
        {"live", "signoff"},
        {"live", "pulse-wait"},
        {"live", "suppress-drift", "me"},
        {"live", "fork", "A"},
        {"live", "start", "A", "--period", "abc"},
        {"live", "start", "A", "--period"},
        {"live", "list-psyches", "x"},
        {"live", "signoff", "A", "x", "y"},
        {"live", "start", "A", "--pulse-psyche=true"},
        {"version-remind"},
        {"setup"},
        {"setup", "a", "b", "c"},
        {"send"},
        {"whoami", "extra"},
        {"whoami", "--bogus"},
        {"list", "--verbose=true"},
        {"list", "--all="},
        {"poll", "x", "--timeout"},
        {"poll", "x", "--timeout", "1", "--timeout", "2"},
        {"send", "-V"},
        {"send", "t", "-m", "x"},
        {"_echo-commune", "u", "s"},
        {"_spine-wrapper", "s"},
        {"_psyche-wrapper", "a", "1", "1", "s"},
        {"--", "send", "x"},
        {"--bogus"},
        {"sned"},
        {"Send"},
        {"help", "sned"},
        {"help", "live", "strat"},
        {"help", "send", "more"},
    };
    for (const auto& args : cases) usage_error_of(args);
}

TEST(CommandLineTest, UnknownSubcommandSuggestsTheClosestVisibleName) {
    EXPECT_NE(usage_error_of({"sned"}).find("unrecognized subcommand 'sned' (did you mean 'send'?)"),
              std::string::npos);
    EXPECT_NE(usage_error_of({"doctr", "--fix"}).find("did you mean 'doctor'?"), std::string::npos);
    EXPECT_NE(usage_error_of({"live", "strat", "A"}).find("did you mean 'start'?"), std::string::npos);
    EXPECT_NE(usage_error_of({"help", "lvie"}).find("did you mean 'live'?"), std::string::npos);
    EXPECT_EQ(usage_error_of({"xyzzy"}).find("did you mean"), std::string::npos);
    // Hidden names are never offered.
    EXPECT_EQ(usage_error_of({"_psyche-wraper"}).find("_psyche-wrapper"), std::string::npos);
    // timed reminders are top-level `new-alarm`, not a live subcommand.
    EXPECT_NE(usage_error_of({"live", "timed-pulse", "a", "+1h", "x"}).find("unrecognized subcommand 'timed-pulse'"),
              std::string::npos);
}

TEST(CommandLineTest, HelpListsTheVisibleSubcommandsInOrder) {
    const std::vector<std::string> top = {"setup",     "poll",      "send",           "ring",
                                          "list",      "whoami",    "stop",           "cleanup-session",
                                          "gsd-setup", "reboot",    "session-resume", "plugin-session-start",
                                          "live",      "new-alarm", "list-working",   "doctor",
                                          "help"};
    const std::string root_help = print_of({"--help"}).text;
    EXPECT_EQ(listed_subcommands(root_help), top);
    EXPECT_TRUE(root_help.starts_with("Carrier talvo messaging for Claude Code\n"));
    for (const Args& same : {Args{"-h"}, Args{"help"}}) EXPECT_EQ(print_of(same).text, root_help);

    const std::vector<std::string> live = {
        "start",           "stop",         "list",           "commune", "pulse-wait", "list-psyches",
        "psyche-download", "clear-psyche", "suppress-drift", "revive",  "boot-spine", "signoff",
        "amend-signoff",   "fork",         "pick-spec",      "help"};
    const std::string live_help = print_of({"live", "--help"}).text;
    EXPECT_EQ(listed_subcommands(live_help), live);
    for (const Args& same : {Args{"live", "-h"}, Args{"live", "help"}, Args{"help", "live"}})
        EXPECT_EQ(print_of(same).text, live_help);

    for (const std::string& hidden : {"deliver", "ask", "signoff", "stash", "reply", "version-remind",
                                      "hook-subagent-start", "hook-subagent-stop", "_psyche-wrapper", "_spine-wrapper",
                                      "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt", "_echo-commune"}) {
        EXPECT_EQ(std::count(top.begin(), top.end(), hidden), 0);
        EXPECT_EQ(root_help.find("\n  " + hidden + " "), std::string::npos) << hidden;
    }
}

TEST(CommandLineTest, HelpRequestsPrintOnStandardOutputAndSucceed) {
    const PrintText send = print_of({"send", "--help"});
    EXPECT_EQ(send.stream, OutputStream::out);
    EXPECT_EQ(send.exit_status, 0);
    EXPECT_NE(send.text.find("Usage: talvo send [OPTIONS] TARGET [FROM]"), std::string::npos) << send.text;
    EXPECT_NE(send.text.find("--reply-to REPLY_TO"), std::string::npos) << send.text;
    EXPECT_EQ(print_of({"help", "send"}).text, send.text);
    EXPECT_EQ(print_of({"help", "deliver"}).text, send.text);
    EXPECT_EQ(print_of({"deliver", "-h"}).text, send.text);
    // Help wins over arguments that are missing.
    EXPECT_EQ(print_of({"send", "-h"}).text, send.text);

    const PrintText fork = print_of({"live", "help", "fork"});
    EXPECT_EQ(fork.text, print_of({"help", "live", "fork"}).text);
    EXPECT_EQ(fork.text, print_of({"live", "fork", "-h"}).text);
    EXPECT_NE(fork.text.find("Usage: talvo live fork [OPTIONS] SRC NEW_ID"), std::string::npos) << fork.text;

    // A hidden subcommand has help of its own.
    const PrintText wrapper = print_of({"help", "_psyche-wrapper"});
    EXPECT_NE(wrapper.text.find("Hidden: Psyche wrapper loop (spawned by live start)"), std::string::npos);
    EXPECT_NE(wrapper.text.find("SELF_ID PERIOD GEN SESSION_NAME PULSE_PSYCHE"), std::string::npos);

    const PrintText alarm = print_of({"new-alarm", "--help"});
    EXPECT_NE(alarm.text.find("SELF_ID TIME_SPEC [MESSAGE...]"), std::string::npos) << alarm.text;
    const PrintText poll = print_of({"poll", "--help"});
    EXPECT_NE(poll.text.find("--timeout TIMEOUT [default: 500]"), std::string::npos) << poll.text;
}

TEST(CommandLineTest, BareRootAndBareLivePrintHelpAsAUsageError) {
    const PrintText root = print_of({});
    EXPECT_EQ(root.stream, OutputStream::err);
    EXPECT_EQ(root.exit_status, EXIT_USAGE);
    EXPECT_EQ(root.text, print_of({"--help"}).text);

    const PrintText live = print_of({"live"});
    EXPECT_EQ(live.stream, OutputStream::err);
    EXPECT_EQ(live.exit_status, EXIT_USAGE);
    EXPECT_EQ(live.text, print_of({"live", "--help"}).text);
}

TEST(CommandLineTest, VersionIsTheRootsOnly) {
    talvo::test::ScopedEnv no_override("QEL_OVERRIDE_PKG_VERSION", std::nullopt);
    for (const Args& args : {Args{"--version"}, Args{"-V"}}) {
        const PrintText version = print_of(args);
        EXPECT_EQ(version.text, "talvo 1.11.8\n");
        EXPECT_EQ(version.stream, OutputStream::out);
        EXPECT_EQ(version.exit_status, 0);
    }
    usage_error_of({"live", "--version"});
    usage_error_of({"doctor", "-V"});
}

TEST(CommandLineTest, RefusesArgumentsThatAreNotUtf8) {
    usage_error_of({"send", "t\xff"});
    usage_error_of({"\xc3"});
}

TEST(CommandLineTest, DescribeNamesTheCommandAndEveryField) {
    EXPECT_EQ(describe(LiveCommands{LiveForkCommand{"a", "b", std::nullopt, false}}),
              "live fork { src: \"a\", new_id: \"b\", period: none, pulse_psyche: false }");
    EXPECT_EQ(describe(Commands{LiveCommand{LiveAmendSignoffCommand{"a", {"x", "say \"hi\""}}}}),
              "live { command: live amend-signoff { self_id: \"a\", message: [\"x\", \"say \\\"hi\\\"\"] } }");
    EXPECT_EQ(describe(Commands{WhoamiCommand{}}), "whoami");
    EXPECT_EQ(describe(Commands{NewAlarmCommand{"a", "+1h", std::filesystem::path("/f"), {}}}),
              "new-alarm { self_id: \"a\", time_spec: \"+1h\", message_file: \"/f\", message: [] }");
}
