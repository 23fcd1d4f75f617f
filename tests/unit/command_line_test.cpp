/*
 * Checks the command line parser by comparing texts. A list of words goes through
 * parse_command_line, which yields a parsed command, a text to print or a usage error, and one
 * helper per outcome unwraps it or fails the test with the words and what came instead. Commands
 * are compared through describe, whose text names each field, so a wrong default or a value in the
 * wrong field shows up in the message. The tests then cover the accepted forms, the refused ones,
 * and the help and version texts with their stream and exit status.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

using namespace talvo;
using Words = std::vector<std::string>;

namespace {

// Quotes each word so that empty words and words with blanks can be told apart in a failure
// message: the words send and an empty one give 'send' ''. The quotes also keep the text non-empty
// after the first word, so the separator is right even when that word is empty.
std::string join(const Words& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + ("'" + a + "'");
    return out;
}

// Puts any outcome into words for failure messages. The last line is reached when the outcome is
// neither a command nor a text to print, and std::get would throw if a further kind of outcome
// were added without a branch here.
std::string outcome_text(const ParseOutcome& outcome) {
    if (const auto* cli = std::get_if<Cli>(&outcome))
        return cli->command ? "command " + describe(*cli->command) : "empty Cli";
    if (const auto* print = std::get_if<PrintText>(&outcome)) return "print: " + print->text;
    return "usage error: " + std::get<UsageError>(outcome).message;
}

// The command the words parse into, as its diagnostic text, which names every field with its value;
// fails the test when they do not parse.
std::string command_of(const Words& args) {
    const ParseOutcome outcome = parse_command_line(args);
    const auto* cli = std::get_if<Cli>(&outcome);
    // A Cli without a command counts as a failure too, since there would be nothing to describe.
    if (cli == nullptr || !cli->command) {
        // This failure does not end the test. The empty text returned next makes the caller's
        // comparison fail as well, and the remaining rows of a table still run.
        ADD_FAILURE() << join(args) << " gave " << outcome_text(outcome);
        return {};
    }
    return describe(*cli->command);
}

// The same for `live` and the words: the text of the live subcommand alone.
std::string live_of(const Words& args) {
    Words full{"live"};
    full.insert(full.end(), args.begin(), args.end());
    const std::string text = command_of(full);
    // The description of a live command wraps that of its subcommand. Cutting the prefix and the
    // one closing brace at the end turns "live { command: live stop { id: none, all: false } }"
    // into "live stop { id: none, all: false }", which keeps its own brace.
    const std::string_view prefix = "live { command: ", suffix = " }";
    if (!text.starts_with(prefix) || !text.ends_with(suffix)) {
        ADD_FAILURE() << join(full) << " gave " << text;
        return {};
    }
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The name of the command a text describes.
std::string name_of(const std::string& text) {
    // A command without fields, such as whoami, has no brace in its text. The search then returns
    // npos, and substr gives back the whole text, which is the name.
    return text.substr(0, text.find(" {"));
}

// The usage error the words are refused with; fails the test when they are not.
std::string usage_error_of(const Words& args) {
    const ParseOutcome outcome = parse_command_line(args);
    const auto* error = std::get_if<UsageError>(&outcome);
    if (error == nullptr) {
        ADD_FAILURE() << join(args) << " should be refused, gave " << outcome_text(outcome);
        return {};
    }
    // These three checks run for each refusal, so callers that ignore the returned message still
    // check the exit status, the program name in front and the newline at the end.
    EXPECT_EQ(error->exit_status, EXIT_USAGE) << join(args);
    EXPECT_TRUE(error->message.starts_with("talvo: ")) << error->message;
    EXPECT_TRUE(error->message.ends_with("\n")) << error->message;
    return error->message;
}

// The counterpart of the helpers above for help and version texts. It returns a copy because the
// outcome lives only as long as this call, and an empty PrintText after a failure so that the test
// can go on.
PrintText print_of(const Words& args) {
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
    // The list starts after its title line and ends at the first line that is not indented by two
    // blanks, so options or other sections that follow it are not read as names.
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

// One row of a table: the words as they follow the program name, and the text describe must give
// for them. Tables for live leave out the leading word live, which live_of adds.
struct ParseCase {
    Words args;
    std::string expected;
};

}  // namespace

TEST(CommandLineTest, EveryTopLevelSubcommandAndAliasParsesIntoItsValue) {
    // Commands with options appear with few words, to pin the defaults, and with more, to pin each
    // field. The defaults to note are mode "listen" and timeout 500. An optional value that was
    // not given shows as none without quotes, while a given one is quoted text or a number. The
    // other names deliver and ask come out as send and ring, so code behind the parser sees one
    // command for both names.
    const ParseCase cases[] = {
        {{"setup", "a"}, R"(setup { id: "a", mode: "listen" })"},
        {{"setup", "a", "push"}, R"(setup { id: "a", mode: "push" })"},
        {{"poll", "x"},
         R"(poll { id: "x", mode: "listen", setup: false, live: false, psyche: false, timeout: 500, session_id: none, pulse_interval: none, once: false })"},
        {{"poll", "x", "stream", "--setup", "--live", "--psyche", "--timeout", "0", "--session-id", "S",
          "--pulse-interval", "30", "--once"},
         R"(poll { id: "x", mode: "stream", setup: true, live: true, psyche: true, timeout: 0, session_id: "S", pulse_interval: 30, once: true })"},
        {{"poll", "a-psyche", "listen", "--psyche", "--pulse-interval", "900", "--once"},
         R"(poll { id: "a-psyche", mode: "listen", setup: false, live: false, psyche: true, timeout: 500, session_id: none, pulse_interval: 900, once: true })"},
        {{"poll", "--live", "a", "listen"},
         R"(poll { id: "a", mode: "listen", setup: false, live: true, psyche: false, timeout: 500, session_id: none, pulse_interval: none, once: false })"},
        {{"send", "t"}, R"(send { target: "t", from: none, reply_to: none, deferred: false })"},
        {{"send", "t", "f", "--reply-to", "r", "--deferred"},
         R"(send { target: "t", from: "f", reply_to: "r", deferred: true })"},
        {{"deliver", "t", "f"}, R"(send { target: "t", from: "f", reply_to: none, deferred: false })"},
        {{"ring", "t"}, R"(ring { target: "t", from: none })"},
        {{"ask", "t", "f"}, R"(ring { target: "t", from: "f" })"},
        {{"list"}, R"(list { all: false, offline: false, here: false, verbose: false })"},
        {{"list", "--verbose"}, R"(list { all: false, offline: false, here: false, verbose: true })"},
        {{"list", "--all", "--verbose"}, R"(list { all: true, offline: false, here: false, verbose: true })"},
        {{"list", "--offline", "--here"}, R"(list { all: false, offline: true, here: true, verbose: false })"},
        {{"whoami"}, R"(whoami)"},
        {{"stop"}, R"(stop { id: none, all: false })"},
        {{"stop", "a", "--all"}, R"(stop { id: "a", all: true })"},
        {{"cleanup-session"}, R"(cleanup-session { session_id: none })"},
        {{"cleanup-session", "S"}, R"(cleanup-session { session_id: "S" })"},
        {{"gsd-setup"}, R"(gsd-setup)"},
        {{"reboot"}, R"(reboot { id: none })"},
        {{"reboot", "a"}, R"(reboot { id: "a" })"},
        {{"signoff", "a"}, R"(signoff { id: "a", has_psyche: none })"},
        {{"signoff", "a", "yes"}, R"(signoff { id: "a", has_psyche: "yes" })"},
        {{"stash", "a", "no"}, R"(stash { id: "a", has_psyche: "no" })"},
        {{"reply", "s"}, R"(reply { sender: "s", my_id: none })"},
        {{"reply", "s", "me"}, R"(reply { sender: "s", my_id: "me" })"},
        {{"session-resume"}, R"(session-resume)"},
        {{"plugin-session-start"}, R"(plugin-session-start)"},
        {{"live", "list-psyches"}, R"(live { command: live list-psyches })"},
        {{"new-alarm", "test-id", "+1h", "reminder", "body"},
         R"(new-alarm { self_id: "test-id", time_spec: "+1h", message_file: none, message: ["reminder", "body"] })"},
        {{"new-alarm", "a", "T"}, R"(new-alarm { self_id: "a", time_spec: "T", message_file: none, message: [] })"},
        {{"version-remind", "1.10.9"}, R"(version-remind { old: "1.10.9" })"},
        {{"hook-subagent-start"}, R"(hook-subagent-start)"},
        {{"hook-subagent-stop"}, R"(hook-subagent-stop)"},
        {{"list-working"}, R"(list-working { self_id: none })"},
        {{"list-working", "me"}, R"(list-working { self_id: "me" })"},
        {{"_psyche-wrapper", "a", "60", "4294967295", "sess", "1"},
         R"(_psyche-wrapper { self_id: "a", period: 60, gen: 4294967295, session_name: "sess", pulse_psyche: "1" })"},
        {{"_psyche-wrapper", "a", "18446744073709551615", "0", "", "0"},
         R"(_psyche-wrapper { self_id: "a", period: 18446744073709551615, gen: 0, session_name: "", pulse_psyche: "0" })"},
        {{"_spine-wrapper", "s", "t"}, R"(_spine-wrapper { spine_id: "s", touch_id: "t" })"},
        {{"_touch-wrapper", "s", "t"}, R"(_touch-wrapper { spine_id: "s", touch_id: "t" })"},
        {{"hook-check"}, R"(hook-check)"},
        {{"hook-idle"}, R"(hook-idle)"},
        {{"hook-prompt"}, R"(hook-prompt)"},
        {{"doctor"}, R"(doctor { fix: false })"},
        {{"doctor", "--fix"}, R"(doctor { fix: true })"},
        {{"_echo-commune", "u", "s", "p"},
         R"(_echo-commune { force: false, forward_to_self: false, session_uuid: "u", self_id: "s", psyche_id: "p" })"},
        {{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"},
         R"(_echo-commune { force: true, forward_to_self: true, session_uuid: "u", self_id: "s", psyche_id: "p" })"},
        {{"_echo-commune", "u", "s", "p", "--force"},
         R"(_echo-commune { force: true, forward_to_self: false, session_uuid: "u", self_id: "s", psyche_id: "p" })"},
    };
    // Names are taken from the expected texts, so several rows for one command count once, and
    // deliver adds nothing beyond send. A subcommand added to top_commands without a row here
    // makes the two sizes differ.
    std::set<std::string> covered;
    for (const auto& c : cases) {
        EXPECT_EQ(command_of(c.args), c.expected) << join(c.args);
        covered.insert(name_of(c.expected));
    }
    EXPECT_EQ(covered.size(), top_commands().size()) << "a subcommand has no case";
}

TEST(CommandLineTest, EveryLiveSubcommandParsesIntoItsValue) {
    // The rows for amend-signoff and signoff differ on purpose. In signoff, -m is an option with
    // one value; in amend-signoff the message is a trailing list, so a -m after its first word is
    // kept as a plain word of the message.
    const ParseCase cases[] = {
        {{"start", "A"}, R"(live start { id: "A", period: none, pulse_psyche: false })"},
        {{"start", "A", "--period", "0", "--pulse-psyche"}, R"(live start { id: "A", period: 0, pulse_psyche: true })"},
        {{"stop"}, R"(live stop { id: none, all: false })"},
        {{"stop", "A", "--all"}, R"(live stop { id: "A", all: true })"},
        {{"list"}, R"(live list { all: false, offline: false, here: false, verbose: false })"},
        {{"list", "--verbose"}, R"(live list { all: false, offline: false, here: false, verbose: true })"},
        {{"list", "--here", "--offline"}, R"(live list { all: false, offline: true, here: true, verbose: false })"},
        {{"commune"}, R"(live commune { self_id: none })"},
        {{"commune", "me"}, R"(live commune { self_id: "me" })"},
        {{"pulse-wait", "5"}, R"(live pulse-wait { seconds: 5 })"},
        {{"list-psyches"}, R"(live list-psyches)"},
        {{"psyche-download"}, R"(live psyche-download { self_id: none })"},
        {{"psyche-download", "me"}, R"(live psyche-download { self_id: "me" })"},
        {{"clear-psyche"}, R"(live clear-psyche { self_id: none })"},
        {{"clear-psyche", "me"}, R"(live clear-psyche { self_id: "me" })"},
        {{"suppress-drift", "me", "proj"}, R"(live suppress-drift { self_id: "me", project: "proj" })"},
        {{"revive", "A"}, R"(live revive { id: "A", period: none, pulse_psyche: false })"},
        {{"revive", "--pulse-psyche", "A", "--period", "120"},
         R"(live revive { id: "A", period: 120, pulse_psyche: true })"},
        {{"boot-spine", "A"}, R"(live boot-spine { id: "A" })"},
        {{"signoff", "A"}, R"(live signoff { id: "A", has_psyche: none, message: none })"},
        {{"signoff", "A", "x", "-m", "bye"}, R"(live signoff { id: "A", has_psyche: "x", message: "bye" })"},
        {{"amend-signoff", "A"}, R"(live amend-signoff { self_id: "A", message: [] })"},
        {{"amend-signoff", "A", "one", "-m", "two"},
         R"(live amend-signoff { self_id: "A", message: ["one", "-m", "two"] })"},
        {{"amend-signoff", "ID", "fixed", "the", "--verbose", "flag"},
         R"(live amend-signoff { self_id: "ID", message: ["fixed", "the", "--verbose", "flag"] })"},
        {{"amend-signoff", "A", "--", "-first", "word"},
         R"(live amend-signoff { self_id: "A", message: ["-first", "word"] })"},
        {{"fork", "A", "B"}, R"(live fork { src: "A", new_id: "B", period: none, pulse_psyche: false })"},
        {{"fork", "A", "B", "--period", "120"},
         R"(live fork { src: "A", new_id: "B", period: 120, pulse_psyche: false })"},
        {{"fork", "--pulse-psyche", "A", "B"},
         R"(live fork { src: "A", new_id: "B", period: none, pulse_psyche: true })"},
        {{"pick-spec"}, R"(live pick-spec { resolve: none })"},
        {{"pick-spec", "--resolve", "A"}, R"(live pick-spec { resolve: "A" })"},
    };
    // Works like the count for the top level, but here the names have two words: "live start { id:
    // ..." is cut to "live start", since the cut is made before the brace.
    std::set<std::string> covered;
    for (const auto& c : cases) {
        EXPECT_EQ(live_of(c.args), c.expected) << join(c.args);
        covered.insert(name_of(c.expected));
    }
    EXPECT_EQ(covered.size(), live_commands().size()) << "a live subcommand has no case";
}

TEST(CommandLineTest, SignoffMessageFormsAgree) {
    const std::string expected = R"(live signoff { id: "ID", has_psyche: none, message: "text" })";
    // The value may stand in a word of its own, directly behind the short option or behind an
    // equals sign, and the option may come before or after the id. All these forms must give the
    // same command.
    EXPECT_EQ(live_of({"signoff", "ID", "-m", "text"}), expected);
    EXPECT_EQ(live_of({"signoff", "ID", "-mtext"}), expected);
    EXPECT_EQ(live_of({"signoff", "ID", "--message=text"}), expected);
    EXPECT_EQ(live_of({"signoff", "ID", "--message", "text"}), expected);
    EXPECT_EQ(live_of({"signoff", "-m", "text", "ID"}), expected);
    // The value of -m is taken as it stands, even when it looks like an option.
    EXPECT_EQ(live_of({"signoff", "ID", "-m", "--all"}),
              R"(live signoff { id: "ID", has_psyche: none, message: "--all" })");
}

TEST(CommandLineTest, TrailingWordListTakesEveryWordAfterItsFirst) {
    // After the first message word every word is a message word, options and "--" included.
    EXPECT_EQ(
        command_of({"new-alarm", "a1", "T", "remind", "--message-file", "f", "-x"}),
        R"(new-alarm { self_id: "a1", time_spec: "T", message_file: none, message: ["remind", "--message-file", "f", "-x"] })");
    // Once the message has begun, "--" is no separator any more but a word like the others, so it
    // stays in the list. The last words also show that brackets and braces pass through unchanged.
    EXPECT_EQ(
        command_of({"new-alarm", "a1", "T", "hi", "--", "-h", "[x,y]", "{}"}),
        R"(new-alarm { self_id: "a1", time_spec: "T", message_file: none, message: ["hi", "--", "-h", "[x,y]", "{}"] })");
    // Before it, options are options; a first word that begins with "-" needs "--".
    EXPECT_EQ(command_of({"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"}),
              R"(new-alarm { self_id: "test-id", time_spec: "+30m", message_file: "/tmp/x.txt", message: [] })");
    EXPECT_EQ(command_of({"new-alarm", "--message-file=f", "a1", "T", "hi"}),
              R"(new-alarm { self_id: "a1", time_spec: "T", message_file: "f", message: ["hi"] })");
    // Here "--" comes before the first message word, so it ends the options and is dropped from
    // the result.
    EXPECT_EQ(command_of({"new-alarm", "a1", "T", "--", "-x", "body"}),
              R"(new-alarm { self_id: "a1", time_spec: "T", message_file: none, message: ["-x", "body"] })");
    // The separator may also stand before a required argument. T still fills the time, and -x then
    // starts the message.
    EXPECT_EQ(command_of({"new-alarm", "a1", "--", "T", "-x"}),
              R"(new-alarm { self_id: "a1", time_spec: "T", message_file: none, message: ["-x"] })");
    // An option that needs a value takes the next word whatever it looks like, so -x becomes the
    // file name here and the message starts at body.
    EXPECT_EQ(command_of({"new-alarm", "a1", "T", "--message-file", "-x", "body"}),
              R"(new-alarm { self_id: "a1", time_spec: "T", message_file: "-x", message: ["body"] })");
    // Without the separator a first message word that begins with a dash is read as an option, and
    // there is none of that name. The last two calls fail for another reason: a required argument
    // is missing.
    usage_error_of({"new-alarm", "a1", "T", "-x", "body"});
    usage_error_of({"live", "amend-signoff", "A", "-x", "body"});
    usage_error_of({"new-alarm", "a1"});
    usage_error_of({"live", "amend-signoff"});
}

// An empty word is a value that was given, which commands must be able to tell from one that was
// left out. In the texts the first shows as \"\" and the second as none.
TEST(CommandLineTest, EmptyArgumentsArePresentAndEmpty) {
    EXPECT_EQ(command_of({"send", ""}), R"(send { target: "", from: none, reply_to: none, deferred: false })");
    EXPECT_EQ(command_of({"send", "t", "", "--reply-to", ""}),
              R"(send { target: "t", from: "", reply_to: "", deferred: false })");
    EXPECT_EQ(
        command_of({"poll", "x", "--session-id", ""}),
        R"(poll { id: "x", mode: "listen", setup: false, live: false, psyche: false, timeout: 500, session_id: "", pulse_interval: none, once: false })");
    // The equals sign with nothing behind it gives an empty value and must not take the next word:
    // --once still has its own effect.
    EXPECT_EQ(
        command_of({"poll", "x", "--session-id=", "--once"}),
        R"(poll { id: "x", mode: "listen", setup: false, live: false, psyche: false, timeout: 500, session_id: "", pulse_interval: none, once: true })");
    // The first empty word is the time, the second is the value of --message-file, and the third
    // is a message of one empty word, which differs from an empty list.
    EXPECT_EQ(command_of({"new-alarm", "a", "", "--message-file", "", ""}),
              R"(new-alarm { self_id: "a", time_spec: "", message_file: "", message: [""] })");
    EXPECT_EQ(live_of({"signoff", "A", "-m", ""}), R"(live signoff { id: "A", has_psyche: none, message: "" })");
    EXPECT_EQ(live_of({"pick-spec", "--resolve="}), R"(live pick-spec { resolve: "" })");
}

TEST(CommandLineTest, WordsThatNameSubcommandsAreOrdinaryValuesOnceOneIsChosen) {
    EXPECT_EQ(command_of({"send", "list", "setup"}),
              R"(send { target: "list", from: "setup", reply_to: none, deferred: false })");
    EXPECT_EQ(command_of({"setup", "live"}), R"(setup { id: "live", mode: "listen" })");
    // The word help asks for help where a subcommand is expected. Behind a chosen subcommand such
    // as reply or commune it is an ordinary value.
    EXPECT_EQ(command_of({"reply", "help"}), R"(reply { sender: "help", my_id: none })");
    EXPECT_EQ(live_of({"signoff", "A", "start"}), R"(live signoff { id: "A", has_psyche: "start", message: none })");
    EXPECT_EQ(live_of({"commune", "help"}), R"(live commune { self_id: "help" })");
}

TEST(CommandLineTest, UnsignedIntegersAreDecimalDigitsThatFit) {
    struct Case {
        std::string text;
        // The value wanted, not its spelling, because the described command shows the number in
        // plain form: "010" must come out as 10.
        std::optional<std::uint64_t> value;  // std::nullopt: refused
    };
    // The accepted texts hold decimal digits alone. A leading zero does not mean octal, so "010"
    // is ten. 18446744073709551615 is the largest 64-bit value; one more must be refused rather
    // than wrap round to 0. Signs, blanks, fractions, exponents, hex and digits outside ASCII are
    // refused as well.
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
        // An accepted text is tried as a positional argument and as an option value, to show that
        // both are read by the same rules.
        if (c.value) {
            const std::string value = std::to_string(*c.value);
            EXPECT_EQ(live_of({"pulse-wait", c.text}), "live pulse-wait { seconds: " + value + " }") << c.text;
            EXPECT_EQ(live_of({"start", "A", "--period", c.text}),
                      R"(live start { id: "A", period: )" + value + R"(, pulse_psyche: false })");
        } else {
            usage_error_of({"live", "pulse-wait", c.text});
            usage_error_of({"live", "start", "A", "--period", c.text});
            // The form with the equals sign keeps option and text in one word, so an empty text is
            // tested there as an empty value. The neighbouring calls repeat the refusal for other
            // numeric arguments.
            usage_error_of({"live", "fork", "A", "B", "--period=" + c.text});
            usage_error_of({"poll", "x", "--timeout", c.text});
            usage_error_of({"poll", "x", "--pulse-interval", c.text});
            usage_error_of({"_psyche-wrapper", "a", c.text, "1", "s", "1"});
        }
    }
    // The generation is 32 bits wide.
    EXPECT_EQ(command_of({"_psyche-wrapper", "a", "1", "4294967295", "s", "1"}),
              R"(_psyche-wrapper { self_id: "a", period: 1, gen: 4294967295, session_name: "s", pulse_psyche: "1" })");
    // 4294967296 is one more than a 32-bit value can hold. It would fit the period next to it, so
    // this refusal shows that the generation has a limit of its own.
    usage_error_of({"_psyche-wrapper", "a", "1", "4294967296", "s", "1"});
    usage_error_of({"_psyche-wrapper", "a", "1", "-1", "s", "1"});
}

TEST(CommandLineTest, RefusesMalformedCommandLinesWithTheUsageStatus) {
    // The rows cover different reasons for refusal: options that exclude each other, missing or
    // surplus arguments, an option without its value, a value given to a switch (even an empty
    // one, as in --all=), an option used twice, and unknown names. Names are case-sensitive, so
    // Send is unknown. A leading \"--\" does not introduce a subcommand, and help refuses names it
    // does not know as well as words after a command that has no subcommands.
    const Words cases[] = {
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
    // The returned messages are not used: the helper itself fails the test when a row is accepted
    // or when its error has the wrong form.
    for (const auto& args : cases) usage_error_of(args);
}

TEST(CommandLineTest, UnknownSubcommandSuggestsTheClosestVisibleName) {
    // Two swapped letters are close enough for a suggestion. The same holds for a missing letter,
    // for names below live and for the name given to help, as the next checks show.
    EXPECT_NE(usage_error_of({"sned"}).find("unrecognized subcommand 'sned' (did you mean 'send'?)"),
              std::string::npos);
    EXPECT_NE(usage_error_of({"doctr", "--fix"}).find("did you mean 'doctor'?"), std::string::npos);
    EXPECT_NE(usage_error_of({"live", "strat", "A"}).find("did you mean 'start'?"), std::string::npos);
    EXPECT_NE(usage_error_of({"help", "lvie"}).find("did you mean 'live'?"), std::string::npos);
    // A word that resembles no name gets an error without a guess.
    EXPECT_EQ(usage_error_of({"xyzzy"}).find("did you mean"), std::string::npos);
    // Hidden names are never offered.
    EXPECT_EQ(usage_error_of({"_psyche-wraper"}).find("_psyche-wrapper"), std::string::npos);
    // timed reminders are top-level `new-alarm`, not a live subcommand.
    EXPECT_NE(usage_error_of({"live", "timed-pulse", "a", "+1h", "x"}).find("unrecognized subcommand 'timed-pulse'"),
              std::string::npos);
}

TEST(CommandLineTest, HelpListsTheVisibleSubcommandsInOrder) {
    // The order is part of the check, because the lists are compared as vectors. The entry help
    // closes the list although it is no command with a value of its own in the tables above.
    const std::vector<std::string> top = {"setup",     "poll",      "send",           "ring",
                                          "list",      "whoami",    "stop",           "cleanup-session",
                                          "gsd-setup", "reboot",    "session-resume", "plugin-session-start",
                                          "live",      "new-alarm", "list-working",   "doctor",
                                          "help"};
    const std::string root_help = print_of({"--help"}).text;
    EXPECT_EQ(listed_subcommands(root_help), top);
    EXPECT_TRUE(root_help.starts_with("Carrier talvo messaging for Claude Code\n"));
    // The short option and the word help must give the same text as --help, down to the last
    // character.
    for (const Words& same : {Words{"-h"}, Words{"help"}}) EXPECT_EQ(print_of(same).text, root_help);

    const std::vector<std::string> live = {
        "start",           "stop",         "list",           "commune", "pulse-wait", "list-psyches",
        "psyche-download", "clear-psyche", "suppress-drift", "revive",  "boot-spine", "signoff",
        "amend-signoff",   "fork",         "pick-spec",      "help"};
    const std::string live_help = print_of({"live", "--help"}).text;
    EXPECT_EQ(listed_subcommands(live_help), live);
    for (const Words& same : {Words{"live", "-h"}, Words{"live", "help"}, Words{"help", "live"}})
        EXPECT_EQ(print_of(same).text, live_help);

    // The list holds the other names deliver and ask as well as commands that can be run but are
    // not advertised. The top-level signoff is among them, while live signoff is visible in the
    // list of live.
    for (const std::string hidden : {"deliver", "ask", "signoff", "stash", "reply", "version-remind",
                                     "hook-subagent-start", "hook-subagent-stop", "_psyche-wrapper", "_spine-wrapper",
                                     "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt", "_echo-commune"}) {
        // Guards the test's own list: a hidden name added to the expected order by mistake would
        // fail here.
        EXPECT_EQ(std::count(top.begin(), top.end(), hidden), 0);
        // The search includes the line start, the indent and the blank behind the name, so it
        // finds list entries and not a mention of the word inside a sentence.
        EXPECT_EQ(root_help.find("\n  " + hidden + " "), std::string::npos) << hidden;
    }
}

TEST(CommandLineTest, HelpRequestsPrintOnStandardOutputAndSucceed) {
    const PrintText send = print_of({"send", "--help"});
    EXPECT_EQ(send.stream, OutputStream::out);
    EXPECT_EQ(send.exit_status, 0);
    // In the usage line, required arguments stand bare in capitals, optional ones are in brackets,
    // and a list that may repeat has three dots, as in [MESSAGE...] further down.
    EXPECT_NE(send.text.find("Usage: talvo send [OPTIONS] TARGET [FROM]"), std::string::npos) << send.text;
    EXPECT_NE(send.text.find("--reply-to REPLY_TO"), std::string::npos) << send.text;
    EXPECT_EQ(print_of({"help", "send"}).text, send.text);
    // Asking for help under the other name deliver gives the page of send, with the name send in
    // its usage line.
    EXPECT_EQ(print_of({"help", "deliver"}).text, send.text);
    EXPECT_EQ(print_of({"deliver", "-h"}).text, send.text);
    // Help wins over arguments that are missing.
    EXPECT_EQ(print_of({"send", "-h"}).text, send.text);

    // Help for a nested command can be asked for in three ways, with help before live, between
    // live and the name, or as an option at the end; each must give the same page.
    const PrintText fork = print_of({"live", "help", "fork"});
    EXPECT_EQ(fork.text, print_of({"help", "live", "fork"}).text);
    EXPECT_EQ(fork.text, print_of({"live", "fork", "-h"}).text);
    EXPECT_NE(fork.text.find("Usage: talvo live fork [OPTIONS] SRC NEW_ID"), std::string::npos) << fork.text;

    // A hidden subcommand has help of its own.
    const PrintText wrapper = print_of({"help", "_psyche-wrapper"});
    // Hidden means left out of the list, not out of reach: whoever knows the name still gets its
    // page, and the page says that the command is hidden.
    EXPECT_NE(wrapper.text.find("Hidden: Psyche wrapper loop (spawned by live start)"), std::string::npos);
    EXPECT_NE(wrapper.text.find("SELF_ID PERIOD GEN SESSION_NAME PULSE_PSYCHE"), std::string::npos);

    const PrintText alarm = print_of({"new-alarm", "--help"});
    EXPECT_NE(alarm.text.find("SELF_ID TIME_SPEC [MESSAGE...]"), std::string::npos) << alarm.text;
    const PrintText poll = print_of({"poll", "--help"});
    // The default in the help is the same 500 that the parsed poll commands show, so a change of
    // the default has to reach both.
    EXPECT_NE(poll.text.find("--timeout TIMEOUT [default: 500]"), std::string::npos) << poll.text;
}

TEST(CommandLineTest, BareRootAndBareLivePrintHelpAsAUsageError) {
    // With no words at all the user sees the full help, but on the error stream and with the usage
    // status, so a script that calls the program without a command notices the mistake. With
    // --help the same text goes to standard output and the status is 0.
    const PrintText root = print_of({});
    EXPECT_EQ(root.stream, OutputStream::err);
    EXPECT_EQ(root.exit_status, EXIT_USAGE);
    EXPECT_EQ(root.text, print_of({"--help"}).text);

    // live alone is treated in the same way, since it too needs a subcommand, and it prints its
    // own page rather than that of the root.
    const PrintText live = print_of({"live"});
    EXPECT_EQ(live.stream, OutputStream::err);
    EXPECT_EQ(live.exit_status, EXIT_USAGE);
    EXPECT_EQ(live.text, print_of({"live", "--help"}).text);
}

TEST(CommandLineTest, VersionIsTheRootsOnly) {
    // The version text can be overridden through this variable. It is cleared for the test so that
    // a value set in the caller's environment cannot change the expected number.
    talvo::test::ScopedEnv no_override("QEL_OVERRIDE_PKG_VERSION", std::nullopt);
    for (const Words& args : {Words{"--version"}, Words{"-V"}}) {
        const PrintText version = print_of(args);
        EXPECT_EQ(version.text, "talvo 1.11.8\n");
        EXPECT_EQ(version.stream, OutputStream::out);
        EXPECT_EQ(version.exit_status, 0);
    }
    // Below the root the version options are unknown options like any other and end in a usage
    // error.
    usage_error_of({"live", "--version"});
    usage_error_of({"doctor", "-V"});
}

TEST(CommandLineTest, RefusesArgumentsThatAreNotUtf8) {
    // The byte 0xff cannot occur in UTF-8 at all, and 0xc3 starts a two-byte character whose
    // second byte is missing. One stands in a value and the other in the place of the subcommand,
    // so the check does not depend on the position.
    usage_error_of({"send", "t\xff"});
    usage_error_of({"\xc3"});
}

TEST(CommandLineTest, DescribeNamesTheCommandAndEveryField) {
    EXPECT_EQ(command_of({"live", "amend-signoff", "a", "x", "say \"hi\"", "tab\there"}),
              "live { command: live amend-signoff { self_id: \"a\", message: [\"x\", \"say \\\"hi\\\"\", "
              "\"tab\\u0009here\"] } }");
    EXPECT_EQ(command_of({"whoami"}), "whoami");
    EXPECT_EQ(command_of({"new-alarm", "a", "+1h", "--message-file", "/f"}),
              "new-alarm { self_id: \"a\", time_spec: \"+1h\", message_file: \"/f\", message: [] }");
}
