/*
 * Prepares the console before run_cli, whose result is the exit status.
 */
#include "cli/dispatch.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
    talvo::prepare_console_output();
    return talvo::run_cli(argc, argv);
}
