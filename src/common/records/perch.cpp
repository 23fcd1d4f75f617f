#include "common/records/perch.hpp"

#include <system_error>

#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec) && !ec;  // links followed
}

// The folders directly inside `dir`, in listing order; entries that cannot be read are skipped.
void append_folders(std::vector<fs::path>& out, const fs::path& dir, bool with_nested) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_folder(*it)) continue;
        out.push_back(it->path());
        if (!with_nested) continue;
        // A missing "nested" (or one that is no folder) fails to open and adds nothing.
        append_folders(out, it->path() / NESTED_FOLDER, false);
    }
}

}  // namespace

bool is_nested_perch(const fs::path& perch) {
    return perch.has_parent_path() && perch.parent_path().filename() == NESTED_FOLDER;
}

std::optional<std::string> nested_parent_id(const fs::path& perch) {
    const auto holder = perch.parent_path().parent_path();
    if (!perch.parent_path().has_parent_path() || holder.empty()) return std::nullopt;
    return folder_name(holder);
}

std::vector<fs::path> child_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    append_folders(out, dir, false);
    return out;
}

std::optional<std::string> folder_name(const fs::path& folder) {
    std::string name = folder.filename().string();
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

bool perch_ready(const fs::path& perch) {
    std::error_code ec;
    return fs::exists(ready_file_at(perch), ec);
}

std::optional<std::string> read_perch_text(const fs::path& perch) {
    auto text = read_record_file(info_file_at(perch));
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<InfoJson> read_perch_record(const fs::path& perch) {
    auto text = read_perch_text(perch);
    if (!text) return std::nullopt;
    auto info = read_info_json(*text);
    if (!info) return std::nullopt;
    return std::move(*info);
}

fs::path perch_spool_path(const fs::path& root, std::string_view id) { return root / id / "spool.db"; }

std::vector<fs::path> perch_folders(const fs::path& root) {
    std::vector<fs::path> out;
    append_folders(out, root, true);
    return out;
}

fs::path PerchEntry::spool_path() const {
    // The perch directory is the flat folder's parent: one level up, or three for a nested perch.
    const fs::path flat = nested() ? path.parent_path().parent_path() : path;
    return perch_spool_path(flat.parent_path(), id);
}

}  // namespace talvo
