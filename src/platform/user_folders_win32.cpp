#include "platform/user_folders.hpp"

#include "platform/env.hpp"
#include "platform/path_text.hpp"

namespace talvo {

// Windows names the user's folders itself: HOME and XDG_DATA_HOME, which shells from elsewhere
// bring along, are not the system's word on where they are.
std::optional<std::filesystem::path> default_data_home(std::string_view name) {
    const auto named = utf8_to_path(name);
    if (auto local = env_nonempty("LOCALAPPDATA")) return utf8_to_path(*local) / named;
    if (auto profile = env_var("USERPROFILE")) return utf8_to_path(*profile) / "AppData" / "Local" / named;
    return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_folder() {
    if (auto profile = env_var("USERPROFILE")) return utf8_to_path(*profile);
    return std::nullopt;
}

}  // namespace talvo
