// Handlers of the live commands over an agent's context memory.

#include "cli/handlers.hpp"
#include "live/context_commands.hpp"

namespace talvo {

int handle(const LivePsycheDownloadCommand& command) {
    return run_psyche_download(command.self_id);
}

int handle(const LiveSuppressDriftCommand& command) {
    return run_suppress_drift(command.self_id, command.project);
}

int handle(const LiveAmendSignoffCommand& command) {
    return run_amend_signoff(command.self_id, command.message);
}

}  // namespace talvo
