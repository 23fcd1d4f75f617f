/*
 * Finds the installed copy of the running program that should take over from it. handoff_available
 * drives the chain: it locates the plugin registry, parses it, takes the install folder from it
 * and joins that with the running executable's file name. A step that yields nothing ends the
 * chain with std::nullopt, so a caller cannot tell why there is no hand-off.
 */
#include "common/records/exec_handoff.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"

namespace talvo {

namespace fs = std::filesystem;

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ec;
    // Canonical paths have links resolved, so a link and the file it points to compare equal here.
    const auto canonical_a = fs::canonical(a, ec);
    if (ec) return false;
    const auto canonical_b = fs::canonical(b, ec);
    if (ec) return false;
    return canonical_a == canonical_b;
}

std::optional<std::string> extract_install_path(const Json& registry) {
    if (!registry.is_object()) return std::nullopt;
    const auto plugins = registry.find("plugins");
    if (plugins == registry.end() || !plugins->is_object()) return std::nullopt;
    const auto installs = plugins->find(PLUGIN_KEY);
    // front() below needs at least one element, so an empty list has to leave here.
    if (installs == plugins->end() || !installs->is_array() || installs->empty()) return std::nullopt;
    const auto& first = installs->front();
    if (!first.is_object()) return std::nullopt;
    const auto path = first.find("installPath");
    if (path == first.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

std::optional<fs::path> plugin_registry_path() {
    fs::path config;
    if (auto dir = env_nonempty("CLAUDE_CONFIG_DIR"))
        config = utf8_to_path(*dir);
    else if (auto profile = env_var("USERPROFILE"))
        config = utf8_to_path(*profile) / ".claude";
    else if (auto home = env_nonempty("HOME"))
        config = utf8_to_path(*home) / ".claude";
    else
        return std::nullopt;
    return config / "plugins" / "installed_plugins.json";
}

std::optional<fs::path> handoff_available() {
    const auto registry_path = plugin_registry_path();
    if (!registry_path) return std::nullopt;
    const auto text = read_record_file(*registry_path, FollowLinks::yes);
    if (!text) return std::nullopt;
    const auto registry = parse_json_strict(*text);
    if (!registry) return std::nullopt;
    const auto install = extract_install_path(*registry);
    // An empty install path would turn the target into a bare file name, looked up in the current
    // directory.
    if (!install || install->empty()) return std::nullopt;
    const auto running = current_executable_path();
    if (!running || running->filename().empty()) return std::nullopt;
    const fs::path target = utf8_to_path(*install) / running->filename();
    // Without the is_same_file test the installed copy would find itself as its own target.
    if (!is_executable_file(target) || is_same_file(target, *running)) return std::nullopt;
    return target;
}

}  // namespace talvo
