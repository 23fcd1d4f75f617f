#include "common/records/perch.hpp"

#include <algorithm>
#include <system_error>

#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

// The path's component `back` places before its last one (1: the one before the last), read in
// place: `parent_path().filename()` (for 1) without building the parent paths, which a listing
// asks of every perch. None when the path has too few components.
const fs::path* component_before_last(const fs::path& path, int back) {
    auto it = path.end();
    for (int i = 0; i <= back; ++i) {
        if (it == path.begin()) return nullptr;
        --it;
    }
    return &*it;
}

// True when the component is exactly the ASCII text, compared in its native form without a copy.
bool component_is(const fs::path& component, std::string_view ascii) {
    const auto& native = component.native();
    return std::equal(native.begin(), native.end(), ascii.begin(), ascii.end(), [](fs::path::value_type a, char b) {
        return a == static_cast<fs::path::value_type>(static_cast<unsigned char>(b));
    });
}

}  // namespace

bool is_nested_perch(const fs::path& perch) {
    const fs::path* parent = component_before_last(perch, 1);
    return parent != nullptr && component_is(*parent, NESTED_FOLDER);
}

std::optional<std::string> nested_parent_id(const fs::path& perch) {
    const fs::path* holder = component_before_last(perch, 2);
    if (holder == nullptr) return std::nullopt;
    return folder_name(*holder);
}

std::vector<fs::path> child_folders(const fs::path& dir) {
    std::vector<fs::path> out;
    const auto folder = Folder::open(dir);
    if (!folder) return out;
    for (const auto& name : folder->folder_names()) out.push_back(dir / name);
    return out;
}

std::optional<std::string> folder_name(const fs::path& folder) {
    std::string name = path_to_utf8(folder.filename());
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

bool perch_ready(const fs::path& perch) {
    std::error_code ec;
    return fs::exists(ready_file_at(perch), ec);
}

fs::path perch_spool_path(const fs::path& root, std::string_view id) { return root / id / "spool.db"; }

PerchDirectory PerchDirectory::open(const fs::path& root) {
    PerchDirectory dir{Folder::open(root), root, {}};
    if (dir.folder) dir.names = dir.folder->folder_names();
    return dir;
}

void PerchDirectory::visit(const std::string& name, const PerchFolderVisitor& visit) const {
    if (!folder) return;
    visit(PerchFolder{*folder, root, name, false});
    // A missing "nested" (or one that is no folder) fails to open and adds nothing.
    const auto nested = folder->open_folder(name + "/" + std::string(NESTED_FOLDER));
    if (!nested) return;
    const fs::path holder = root / name / NESTED_FOLDER;
    for (const auto& child : nested->folder_names()) visit(PerchFolder{*nested, holder, child, true});
}

void visit_perch_folders(const fs::path& root, const PerchFolderVisitor& visit) {
    const auto dir = PerchDirectory::open(root);
    for (const auto& name : dir.names) dir.visit(name, visit);
}

std::vector<fs::path> perch_folders(const fs::path& root) {
    std::vector<fs::path> out;
    visit_perch_folders(root, [&out](const PerchFolder& folder) { out.push_back(folder.holder_path / folder.name); });
    return out;
}

}  // namespace talvo
