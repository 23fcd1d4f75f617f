// reboot: the pulse period and pulse choice a running Psyche wrapper was started with, so that a
// reboot revives the agent as it ran.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

struct WrapperRunChoice {
    std::optional<std::uint64_t> period;  // none: revive's default
    bool pulse_psyche = false;
    bool operator==(const WrapperRunChoice&) const = default;
};

// The choice in a wrapper's argument vector (EXE "_psyche-wrapper" ID PERIOD GEN SESSION_NAME
// PULSE): PERIOD when it reads as a decimal number, the pulse choice on exactly when PULSE is "1".
// A word that is missing or does not read leaves revive's default for it.
WrapperRunChoice wrapper_run_choice(const std::vector<std::string>& argv);

// The choice of the agent's running wrapper (running_wrapper_pid); revive's defaults when none runs.
WrapperRunChoice running_wrapper_choice(std::string_view agent_id);

}  // namespace talvo
