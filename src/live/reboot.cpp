/*
 * Recovers the start choices of a live wrapper from its process arguments, going from agent id to
 * pid to argument vector.
 */
#include "live/reboot.hpp"

#include "platform/decimal.hpp"
#include "live/wrapper_pid.hpp"
#include "platform/process.hpp"

namespace talvo {

WrapperRunChoice wrapper_run_choice(const std::vector<std::string>& argv) {
    WrapperRunChoice choice;
    if (argv.size() > 3) choice.period = parse_unsigned_decimal(argv[3]);
    if (argv.size() > 6) choice.pulse_psyche = argv[6] == "1";
    return choice;
}

WrapperRunChoice running_wrapper_choice(std::string_view agent_id) {
    const auto pid = running_wrapper_pid(agent_id);
    if (!pid) return {};
    const auto argv = process_arguments(*pid);
    // Arguments that cannot be read, as when the process has just ended, give the defaults too.
    return argv ? wrapper_run_choice(*argv) : WrapperRunChoice{};
}

}  // namespace talvo
