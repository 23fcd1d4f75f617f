// Shared pieces of the executable hand-off: the environment marks of its processes, the reader of
// the install path in the host's plugin registry, and the test for an installed executable that
// is to replace the running one.
//
// The registry, as read here: plugins/installed_plugins.json in CLAUDE_CONFIG_DIR when that is set
// and not empty, else in .claude under USERPROFILE, else under HOME; a JSON object whose "plugins"
// object maps "qel@orrin" to a list of installations, each with "installPath". The hand-off target
// is the first installation's folder joined with the running executable's own file name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.hpp"

namespace talvo {

// These texts are shared with separately installed versions of the program: never change them.
inline constexpr std::string_view UNDER_WRAPPER_ENV = "TALVO_UNDER_WRAPPER";
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "QEL_WRAPPER_HANDOFF";
inline constexpr std::string_view HANDOFF_CHILD_ENV = "TALVO_HANDOFF_CHILD";
inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "QEL_TRAMPOLINE_GUARD";

inline constexpr std::string_view PLUGIN_KEY = "qel@orrin";

// True when both paths are equal as paths (without touching the disk, so also for a path that
// does not exist) or resolve to the same canonical path; a path that does not resolve gives false.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The "installPath" of the first installation of PLUGIN_KEY; std::nullopt at any missing step.
std::optional<std::string> extract_install_path(const Json& registry);

// Where the host's plugin registry is looked for; std::nullopt when no folder is known.
std::optional<std::filesystem::path> plugin_registry_path();

// The installed executable to hand off to: it exists, is a regular executable file and is not the
// running executable. std::nullopt otherwise, and whenever the registry cannot be read.
std::optional<std::filesystem::path> handoff_available();

}  // namespace talvo
