/*
 * Keeps a project's list of agents, each with its last activity, in one JSON file. Reading goes
 * through read_document, which tells apart why a file gives no document, and state_of, which takes
 * whatever entries it can use. A bump does its read, change and write under a lock file that lies
 * in the directory from ensure_talvery_dir, not next to the list. Plain readers take no lock, and
 * write_to leaves the locking to its caller.
 */
#include "common/records/agent_ids.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/base/json.hpp"
#include "common/base/list_file.hpp"
#include "common/base/time_texts.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo::agent_ids {
namespace {

namespace fs = std::filesystem;

std::uint32_t read_version(const Json& root) {
    // A version that is missing, negative or not a number counts as 1.
    const auto it = root.find("version");
    if (it == root.end() || !it->is_number_unsigned()) return 1;
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

fs::path project_local_ids_path() {
    // The path is relative, so the process's current directory decides which project's list is
    // meant.
    return fs::path(".claude") / "LIVE_AGENT_IDS.json";
}

std::string current_iso_utc() {
    return now_iso_utc();
}

std::string file_mtime_iso_utc(const fs::path& path) {
    const auto mtime = file_mtime_system(path);
    // A file without a readable time gets the text for second 0, and times before 1970 are raised
    // to it, so callers receive a usable timestamp in every case.
    if (!mtime) return format_iso_utc(0);
    const auto secs = std::chrono::floor<std::chrono::seconds>(mtime->time_since_epoch()).count();
    return format_iso_utc(secs < 0 ? 0 : static_cast<std::int64_t>(secs));
}

namespace {

// The document as its file holds it, or why it holds none.
struct DocumentRead {
    // not_json: the text does not parse; not_a_list_file: not a regular file, or too large.
    enum class State { missing, document, not_json, not_a_list_file, failed } state = State::missing;
    Json root;
    std::string reason;
};

DocumentRead read_document(const fs::path& path) {
    DocumentRead out;
    const auto text = read_record_file(path);
    if (!text) {
        const ReadRefusal kind = text.error().kind;
        // The distinction matters to bump: a missing file starts a new list, a malformed one is
        // moved aside, and a failed read stops the update.
        out.state = kind == ReadRefusal::missing ? DocumentRead::State::missing
                    : reads_as_malformed(kind)   ? DocumentRead::State::not_a_list_file
                                                 : DocumentRead::State::failed;
        out.reason = text.error().error.message;
        return out;
    }
    auto root = parse_json_strict(*text);
    if (!root) {
        out.state = DocumentRead::State::not_json;
        out.reason = root.error().message;
        return out;
    }
    out.state = DocumentRead::State::document;
    out.root = std::move(*root);
    return out;
}

AgentIdsState state_of(const Json& root, const fs::path& path) {
    AgentIdsState state;
    state.version = 1;
    if (!root.is_object()) return state;
    state.version = read_version(root);
    if (const auto it = root.find("last_used"); it != root.end() && it->is_string())
        state.last_used = it->get<std::string>();

    const auto ids = root.find("ids");
    if (ids == root.end() || !ids->is_array()) return state;
    // Entries without a time of their own get the file's modification time, read once so that they
    // all share the same value.
    const std::string mtime = file_mtime_iso_utc(path);
    // Of ["a", {"id": "b"}, 7, {"id": ""}] the entries a and b are kept, both dated by the file;
    // the number and the empty id are skipped without a message.
    for (const auto& item : *ids) {
        if (item.is_string()) {
            state.ids.push_back(AgentEntry{item.get<std::string>(), mtime});
            continue;
        }
        if (!item.is_object()) continue;
        const auto id = item.find("id");
        if (id == item.end() || !id->is_string() || id->get<std::string>().empty()) continue;
        std::string last_active = mtime;
        if (const auto la = item.find("last_active");
            la != item.end() && la->is_string() && !la->get<std::string>().empty())
            last_active = la->get<std::string>();
        state.ids.push_back(AgentEntry{id->get<std::string>(), std::move(last_active)});
    }
    return state;
}

}  // namespace

AgentIdsState read_from(const fs::path& path) {
    const auto read = read_document(path);
    // The caller cannot tell a missing list from an unreadable one by the result, which is why
    // bump uses read_document itself before it writes.
    if (read.state == DocumentRead::State::document) return state_of(read.root, path);
    // Malformed JSON is reported; a file that cannot be read as text reads as empty quietly.
    if (read.state == DocumentRead::State::not_json)
        print_err_line(
            fmt::format("[agent_ids] malformed JSON at {}: {} — treating as empty", path_to_utf8(path), read.reason));
    return AgentIdsState{};
}

Status write_to(const fs::path& path, const AgentIdsState& state) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent, for which there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(fmt::format("create {}: {}", path_to_utf8(parent), ec.message()), ec.value());
    }
    Json ids = Json::array();
    for (const auto& entry : state.ids) {
        Json item = Json::object();
        item["id"] = entry.id;
        item["last_active"] = entry.last_active;
        ids.push_back(std::move(item));
    }
    // The document is built anew from the state: version is written as 2 whatever state.version
    // says, and keys that AgentIdsState does not hold are not carried over.
    Json root = Json::object();
    root["version"] = 2;
    root["ids"] = std::move(ids);
    root["last_used"] = state.last_used;
    return atomic_write_string(path, dump_pretty(root));
}

Result<fs::path> list_lock_file(const fs::path& path) {
    auto root = ensure_talvery_dir();
    if (!root) return root;
    std::error_code ec;
    // The project path is the same relative text everywhere, so it must be made absolute before
    // hashing; otherwise all projects would share one lock name.
    fs::path list = fs::absolute(path, ec);
    if (ec) return fail(fmt::format("{}: {}", path_to_utf8(path), ec.message()), ec.value());
    // One list reached through other names (a link to the project, "..") is one lock.
    if (auto folder = fs::weakly_canonical(list.parent_path(), ec); !ec) list = folder / list.filename();
    // FNV-1a: the same name on every run and in every version of the program.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The bytes are taken as unsigned, since a negative char would be sign-extended and change the
    // upper bits of the hash. The multiplication wraps modulo 2^64, as FNV-1a intends. Should two
    // paths give the same hash, their lists merely share a lock.
    for (const unsigned char byte : path_to_utf8(list)) hash = (hash ^ byte) * 0x100000001b3ULL;
    return *root / fmt::format(".agent-ids-{:016x}.lock", hash);
}

void bump(const fs::path& path, std::string_view id, BumpKind kind) {
    // Several sessions bump one project's list: read, change and write it under its lock.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        // The error is not looked at here; write_to attempts the same folder again before it
        // writes.
        fs::create_directories(parent, ec);
    }
    const auto lock_file = list_lock_file(path);
    if (!lock_file) return;
    // The lock object has to stay in scope until write_to has returned; releasing it earlier would
    // let another session's update be overwritten. If it is not obtained, the bump is dropped
    // silently.
    const auto lock = FileLock::acquire(*lock_file, LIST_LOCK_WAIT);
    if (!lock) return;
    const auto read = read_document(path);
    // Going on with an empty state would replace a list that merely could not be read at this
    // moment.
    if (read.state == DocumentRead::State::failed) return;
    AgentIdsState state;
    if (read.state == DocumentRead::State::document && read.root.is_object()) {
        state = state_of(read.root, path);
    } else if (read.state != DocumentRead::State::missing) {
        // A file that holds no list is kept aside rather than overwritten.
        const std::string reason = read.state == DocumentRead::State::document ? "not a JSON object" : read.reason;
        // If the file cannot be moved aside, nothing is written and it stays in place. After a
        // successful move the state is empty, so the new list holds just this id.
        if (!move_aside_unreadable(path, reason, "[agent_ids]")) return;
    }
    // Taken after the wait for the lock, so the recorded time is that of the update itself.
    const std::string now = current_iso_utc();
    bool found = false;
    for (auto& entry : state.ids) {
        if (entry.id == id) {
            entry.last_active = now;
            found = true;
            break;
        }
    }
    // A new id goes to the end, while a known one keeps its place and only gets a new time.
    if (!found) state.ids.push_back(AgentEntry{std::string(id), now});
    // Other kinds refresh the entry's time but leave last_used as it was.
    if (kind == BumpKind::Start || kind == BumpKind::Revive) state.last_used = std::string(id);
    (void)write_to(path, state);
}

void bump_project_local(std::string_view id, BumpKind kind) {
    bump(project_local_ids_path(), id, kind);
}

AgentIdsState read_project_local() {
    return read_from(project_local_ids_path());
}

}  // namespace talvo::agent_ids
