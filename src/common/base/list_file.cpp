/*
 * Puts a lock file beside a list, and gets a file that does not read as a list out of the way
 * without replacing any other file. The rename looks for a free name itself, and the outer routine
 * adds the warning only once it has succeeded.
 */
#include "common/base/list_file.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "common/base/clock.hpp"
#include "common/base/console.hpp"
#include "platform/path_text.hpp"

namespace talvo {

namespace fs = std::filesystem;

fs::path list_lock_path(const fs::path& list) {
    fs::path lock = list;
    // Appended to the whole name, so that a.json and a.txt do not share a lock.
    lock += ".lock";
    return lock;
}

Result<FileLock> lock_list(const fs::path& list, std::chrono::milliseconds wait) {
    return FileLock::acquire(list_lock_path(list), wait);
}

bool reads_as_malformed(ReadRefusal kind) {
    return kind == ReadRefusal::not_regular || kind == ReadRefusal::too_large;
}

Result<fs::path> rename_aside_unreadable(const fs::path& file) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    fs::path base = file;
    base += fmt::format(".unreadable-{}", secs);
    Status moved;
    fs::path aside;
    for (int n = 0; n < 100; ++n) {
        aside = base;
        if (n > 0) aside += fmt::format(".{}", n);
        moved = rename_no_replace(file, aside);
        // Only a taken name leads to another try; with ".99" taken too, the last EEXIST is
        // returned.
        if (moved || moved.error().sys_errno != EEXIST) break;
    }
    if (!moved) return std::unexpected(moved.error());
    return aside;
}

Result<fs::path> move_aside_unreadable(const fs::path& file, std::string_view reason, std::string_view label) {
    auto aside = rename_aside_unreadable(file);
    if (!aside) return aside;
    print_err_line(fmt::format("{} {} does not read as a list ({}); moved aside to {}", label, path_to_utf8(file), reason,
                               path_to_utf8(*aside)));
    return aside;
}

}  // namespace talvo
