#include "live/wrapper/psyche_wrapper.hpp"

#include <fmt/format.h>

#include "common/records/agent_id.hpp"
#include "live/wrapper/control_hooks.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "platform/process.hpp"

namespace talvo {

int run_psyche_wrapper(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name, const std::string& pulse_psyche) {
    if (!accept_agent_id(self_id)) return 1;
    // A child that exits without reading its prompt must not take the wrapper with it.
    ignore_sigpipe();
    WrapperState state = WrapperState::create(WrapperArgs{.self_id = self_id,
                                                          .period = period,
                                                          .gen = gen,
                                                          .session_name = session_name,
                                                          .pulse_psyche = pulse_psyche == "1"});
    install_control_hooks(state);
    state.mark_psyche_online();
    const int status = loop_end_status(state.run());
    state.log(fmt::format("wrapper exiting status={}", status));
    return status;
}

}  // namespace talvo
