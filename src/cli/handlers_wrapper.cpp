// Handler of the Psyche wrapper process.

#include "cli/handlers.hpp"
#include "live/wrapper/psyche_wrapper.hpp"

namespace talvo {

int handle(const PsycheWrapperCommand& command) {
    return run_psyche_wrapper(command.self_id, command.period, command.gen, command.session_name,
                              command.pulse_psyche);
}

}  // namespace talvo
