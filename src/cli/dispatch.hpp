// The program's entry: parse the command line, print what the parse asks for, or hand the command
// to its handler.
#pragma once

#include "cli/command_line.hpp"

namespace talvo {

// Runs one invocation and returns the process's exit status: the handler's status, 0 after help or
// the version, EXIT_USAGE for a refused command line, 1 when a handler throws (the text goes to
// standard error).
int run_cli(int argc, char** argv);

// Runs the command. A Cli without a command (which the parser never yields) is a usage error.
int dispatch(const Cli& cli);

}  // namespace talvo
