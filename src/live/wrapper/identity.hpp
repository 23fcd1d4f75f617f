// What the wrapper's control steps (echo communes, the orphan check, the hand-off, the drop arms)
// need to know of the wrapper they run in: whose agent it serves, its own executable, and its log.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace talvo {

struct WrapperIdentity {
    std::string self_id;
    std::string psyche_id;
    // The running executable, from which echo communes are started.
    std::filesystem::path exe;
};

// Writes one line to the wrapper's log; never fails.
using LogLine = std::function<void(std::string_view)>;

// A start failure as the log shows it: the routine's text, then the system's reason when known.
inline std::string spawn_error_text(const Error& error) {
    return error.sys_errno != 0 ? fmt::format("{}: {}", error.message, reason_text(error)) : error.message;
}

}  // namespace talvo
