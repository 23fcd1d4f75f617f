// Two steps of the SessionStart hook that keep the host on the newest installed executable.
//
// The host's plugin cache holds one folder per installed version, named "MAJOR.MINOR.PATCH", each
// with its own copy of the executable (and hooks/hooks.json); a folder holding `.orphaned_at` is
// marked for removal. The version trampoline finds a newer sibling of the running version's
// folder, points the session environment file at its executable and copies that executable and
// its hooks.json into the running version's folder. The settings sync mirrors the file's TALVO
// value (and that value with " live" as LIVE) into the `env` object of the user's
// .claude/settings.json, under USERPROFILE when set, else under HOME. Both are best effort: any
// problem ends the step with at most one "[talvo] ..." line on standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.hpp"

namespace talvo {

// The trampoline: rewrites the environment file and backfills the running version's folder when a
// newer version is installed beside it; does nothing when the executable does not run from a
// version folder.
void version_trampoline();

// Where the user's settings.json is; none when there is no home folder (USERPROFILE set but empty,
// or neither USERPROFILE nor HOME set).
std::optional<std::filesystem::path> settings_json_path();

// Rewrites settings.json when its env entries differ from the environment file's.
void sync_settings_json();

// The root with env.TALVO and env.LIVE set to the expected texts, keeping key order; none when the
// root is not an object or both already hold them.
std::optional<Json> compute_settings_update(const Json& root, std::string_view talvo, std::string_view live);

}  // namespace talvo
