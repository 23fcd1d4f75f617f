// The perch: one folder of the perch directory, flat (talvery/ID) or nested in an agent's perch
// (talvery/AGENT/nested/ID), with its record, its `ready` marker and its spool.
//
// The spool of every perch, nested ones included, lies in the flat folder named after its id.
// Nothing here creates anything or reports an error: folders that cannot be read and records that
// do not parse read as absent. The record itself is read through common/records/perch_record.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "platform/folder.hpp"

namespace talvo {

// True when the name of the folder's parent is exactly "nested".
bool is_nested_perch(const std::filesystem::path& perch);
// The name of the folder that holds "nested" (two levels up); std::nullopt when the path has no
// such folder or its name is not valid UTF-8.
std::optional<std::string> nested_parent_id(const std::filesystem::path& perch);

// The folder holds `ready`.
bool perch_ready(const std::filesystem::path& perch);
// ROOT/ID/spool.db: the spool of the perch of this id under the perch directory `root`.
std::filesystem::path perch_spool_path(const std::filesystem::path& root, std::string_view id);

// The folders directly inside `dir` (links followed), in the platform's listing order; entries
// that cannot be read are skipped.
std::vector<std::filesystem::path> child_folders(const std::filesystem::path& dir);
// The folder's own name when it is valid UTF-8 and not empty.
std::optional<std::string> folder_name(const std::filesystem::path& folder);

// Every folder of the perch directory `root` and, after each, the folders of its "nested" folder
// (one level only), in the platform's listing order; entries that cannot be read are skipped.
std::vector<std::filesystem::path> perch_folders(const std::filesystem::path& root);
// One folder of that walk as it is found: the open folder that holds it (the perch directory or
// a "nested" folder), that folder's path, and the folder's own name (not checked for UTF-8).
struct PerchFolder {
    const Folder& holder;
    const std::filesystem::path& holder_path;
    const std::string& name;
    bool nested = false;  // found in a "nested" folder
};
using PerchFolderVisitor = std::function<void(const PerchFolder&)>;
// The same walk handing each folder to `visit` as it is found.
void visit_perch_folders(const std::filesystem::path& root, const PerchFolderVisitor& visit);
// That walk in parts: the perch directory opened and listed once, then each of its folders
// visited with its nested ones, in any order and from any thread.
struct PerchDirectory {
    std::optional<Folder> folder;  // none when it cannot be opened
    std::filesystem::path root;
    std::vector<std::string> names;  // its folders, in listing order

    static PerchDirectory open(const std::filesystem::path& root);
    // Visits the folder `name` of the perch directory, then the folders of its "nested" folder.
    void visit(const std::string& name, const PerchFolderVisitor& visit) const;
};

// One listed perch. `id` is the perch folder's name (the record's talvo_id is not consulted).
struct PerchEntry {
    std::string id;
    PerchRecord info;
    std::filesystem::path path;
    // The info.json text `info` was read from, as the file held it (members unknown to this
    // version included), or what the enumeration was asked to keep of it.
    std::string record_text;
    // The folder's `ready` marker was there when the entry was listed.
    bool was_ready = false;

    bool nested() const { return is_nested_perch(path); }
    // The agent whose "nested" folder holds this perch; std::nullopt for a flat perch.
    std::optional<std::string> parent() const { return nested() ? nested_parent_id(path) : std::nullopt; }
    // Looks at the folder's `ready` marker again now (was_ready is what the listing saw).
    bool ready() const { return perch_ready(path); }
};

}  // namespace talvo
