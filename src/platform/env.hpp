// Environment variables and the fatal stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The variable's value; std::nullopt when it is unset or its value is not valid UTF-8.
// An empty value comes back as an empty string, so unset, empty and set stay apart.
std::optional<std::string> env_var(const char* name);

// The value when it is set, valid UTF-8 and not empty.
std::optional<std::string> env_nonempty(const char* name);

// Writes the message and a newline to standard error and exits with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace talvo
