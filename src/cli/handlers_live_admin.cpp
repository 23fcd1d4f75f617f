// Handlers of the live commands that look after running agents.

#include "cli/handlers.hpp"
#include "live/pulse_wait.hpp"

namespace talvo {

int handle(const LivePulseWaitCommand& command) {
    return run_pulse_wait(command.seconds);
}

}  // namespace talvo
