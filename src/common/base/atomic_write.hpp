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

// Copies the file `from` over `to` as atomic_write_string writes: `from` is read only when it is a
// regular file (a link at its path is not followed, a FIFO or device is never waited on), and `to`
// is replaced by a new file (0600), never written through a link or a second name at its path.
// The error of the read or the write; on failure `to` is untouched.
Status copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces a file of the user's (settings, the session's environment file, an installed
// executable) the same way, without changing what the path is: a symbolic link at the path stays
// a link and the file it resolves to is replaced, and the new file gets `mode`, else the mode of
// the file it replaces (0600 when there is none).
Status atomic_replace_file(const std::filesystem::path& path, std::string_view text,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace talvo
