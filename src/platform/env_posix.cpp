#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/env.hpp"
#include "platform/utf8.hpp"

namespace talvo {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_var(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

void fatal(std::string_view message) {
    // Data already printed for the caller must not be lost with the buffers _Exit skips.
    std::fflush(nullptr);
    std::string line(message);
    line += '\n';
    // One write, so the line is not interleaved with another process's output.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

}  // namespace talvo
