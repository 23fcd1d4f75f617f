#include "live/wrapper/psyche_wrapper.hpp"

#include <fmt/format.h>

#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_process.hpp"
#include "live/wrapper/control_hooks.hpp"
#include "live/wrapper/wrapper_state.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/path_text.hpp"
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
    // Held while this process runs: a command that ends a wrapper ends only one that holds it in
    // its own home, and a predecessor at a hand-off waits for it before it leaves.
    const auto serving = hold_serving_lock(state.psyche_id);
    if (!serving) {
        state.log(fmt::format("{}cannot hold {}: {}", PSYCHE_START_FAILED_LINE,
                              path_to_utf8(serving_lock_path(state.psyche_id, talvery_dir())),
                              serving.error().message));
        state.log("wrapper exiting status=1");
        return 1;
    }
    install_control_hooks(state);
    state.mark_psyche_online();
    const int status = loop_end_status(state.run());
    state.log(fmt::format("wrapper exiting status={}", status));
    return status;
}

}  // namespace talvo
