// Handlers of the context-memory commands: _echo-commune.

#include "cli/handlers.hpp"
#include "talvo/echo_commune.hpp"

namespace talvo {

int handle(const EchoCommuneCommand& c) {
    return run_echo_commune(EchoCommuneArgs{.force = c.force,
                                            .forward_to_self = c.forward_to_self,
                                            .session_uuid = c.session_uuid,
                                            .self_id = c.self_id,
                                            .psyche_id = c.psyche_id});
}

}  // namespace talvo
