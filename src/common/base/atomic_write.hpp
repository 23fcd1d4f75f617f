// Whole-file replacement that readers never see half-done.
//
// The text goes to a sibling "{name}.{pid}.{counter}.tmp" in the target's folder, which is then
// renamed over the target. The name is unique to the process and the call, so two writers of the
// same target never share a temporary file; the later rename wins. The temporary file is created
// anew (O_CREAT|O_EXCL|O_NOFOLLOW): a file or link already at that name is skipped for the next
// name, never written through. No folder is created.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error.hpp"

namespace talvo {

enum class Durability { normal, synced };

// On a failed write the target is untouched and the temporary file is removed.
Status atomic_write_string(const std::filesystem::path& target, std::string_view text,
                           Durability durability = Durability::normal);

// Replaces a file of the user's (settings, the session's environment file, an installed
// executable) the same way, without changing what the path is: a symbolic link at the path stays
// a link and the file it resolves to is replaced, and the new file gets `mode`, else the mode of
// the file it replaces (0600 when there is none).
Status atomic_replace_file(const std::filesystem::path& path, std::string_view text,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace talvo
