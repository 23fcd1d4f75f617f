// The pure function that turns an argument vector into a subcommand with its values, or into the
// text to print instead. Nothing here depends on the parser library, so handlers and tests see
// plain values only.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/command_tree.hpp"

namespace talvo {

// Exit status of every command-line usage error, and of help printed in place of a run.
inline constexpr int EXIT_USAGE = 2;

// The parsed command line. `command` is absent only when no subcommand was named, which the parser
// already answers with help, so a real invocation always has one.
struct Cli {
    std::optional<Command> command;
};

enum class OutputStream { out, err };

// Help or version text that the process prints instead of running a handler.
struct PrintText {
    std::string text;  // ends with a newline
    OutputStream stream = OutputStream::out;
    int exit_status = 0;
};

// A refused command line: the message (ending with a newline) goes to standard error.
struct UsageError {
    std::string message;
    int exit_status = EXIT_USAGE;
};

using ParseOutcome = std::variant<Cli, PrintText, UsageError>;

// Parses the arguments after the program name. Never exits, prints nothing and touches nothing on
// disk; the only outside input besides `args` is the version override in the environment (for the
// version text).
//  - a command to run: Cli;
//  - -h/--help/`help` and -V/--version: PrintText on standard output, status 0;
//  - no arguments at all, or `live` alone: the matching help as PrintText on standard error with EXIT_USAGE;
//  - anything refused: UsageError with EXIT_USAGE.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// A diagnostic text that names the command and each field with its value, e.g.
// `live fork { src: "a", new_id: "b", period: none, pulse_psyche: false }`.
std::string describe(const Command& command);

}  // namespace talvo
