/*
 * Looks up the user's folders in environment variables, trying the candidates in a fixed order and
 * building the path from the first that qualifies, without checking that the folder exists.
 */
#include "platform/user_folders.hpp"

#include "platform/env.hpp"
#include "platform/path_text.hpp"

namespace talvo {

std::optional<std::filesystem::path> default_data_home(std::string_view name) {
    // Meant to be relative: joining with an absolute right-hand path would drop the folder before
    // it.
    const auto named = utf8_to_path(name);
    if (auto local = env_nonempty("LOCALAPPDATA")) return utf8_to_path(*local) / named;
    // A set but empty USERPROFILE still ends the search here, so HOME is not consulted.
    if (auto profile = env_var("USERPROFILE")) return utf8_to_path(*profile) / "AppData" / "Local" / named;
    // Neither Windows folder is known: follow the usual data-folder convention.
    if (auto xdg = env_nonempty("XDG_DATA_HOME")) return utf8_to_path(*xdg) / named;
    if (auto home = env_nonempty("HOME")) return utf8_to_path(*home) / ".local" / "share" / named;
    return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_folder() {
    if (auto profile = env_var("USERPROFILE")) return utf8_to_path(*profile);
    if (auto home = env_nonempty("HOME")) return utf8_to_path(*home);
    return std::nullopt;
}

}  // namespace talvo
