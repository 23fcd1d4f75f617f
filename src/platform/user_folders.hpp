// The user's folders as the system names them in its environment: the default home of a program's
// data and the user's own folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace talvo {

// The folder `name` in the system's place for a user's program data, when the environment names
// one. On Windows only LOCALAPPDATA (set, valid and not empty) and else USERPROFILE with
// AppData\Local (set and valid; an empty value is used as it is) count. Elsewhere, after those
// two, XDG_DATA_HOME and then HOME's .local/share (each set and not empty).
std::optional<std::filesystem::path> default_data_home(std::string_view name);

// The user's own folder, where the host keeps its ".claude" folder: USERPROFILE (set and valid;
// an empty value is used as it is). Elsewhere HOME (set and not empty) when USERPROFILE is not set.
std::optional<std::filesystem::path> user_profile_folder();

}  // namespace talvo
