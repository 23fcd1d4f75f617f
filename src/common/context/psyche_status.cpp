/*
 * Keeps one JSON record per agent in the status folder. Writing checks the id, makes the folder
 * and replaces the file; reading checks the id, loads the text and parses it strictly, and any
 * failure on the way becomes "no status". The two text functions touch no file, so the format can
 * be changed or tested apart from the disk.
 */
#include "common/context/psyche_status.hpp"

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/base/json.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

constexpr std::string_view WHAT = "struct PsycheStatus";

}  // namespace

std::filesystem::path psyche_status_path(std::string_view agent_id) {
    return status_dir() / fmt::format("{}.json", agent_id);
}

std::string write_psyche_status_text(const PsycheStatus& status) {
    Json value = Json::object();
    value["generation"] = status.generation;
    value["session_name"] = status.session_name;
    value["last_started"] = status.last_started;
    return dump_pretty(value);
}

std::optional<PsycheStatus> read_psyche_status_text(std::string_view text) {
    const auto value = parse_json_strict(text);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        // The array form must hold exactly three values, whereas the object form tolerates extra
        // keys.
        if (value->size() != 3) return std::nullopt;
        const auto generation = json_as_u32((*value)[0]);
        if (!generation || !(*value)[1].is_string() || !(*value)[2].is_string()) return std::nullopt;
        return PsycheStatus{*generation, (*value)[1].get<std::string>(), (*value)[2].get<std::string>()};
    }
    if (!value->is_object()) return std::nullopt;
    auto generation = json_u32(*value, "generation", WHAT);
    auto session_name = json_string(*value, "session_name", WHAT);
    auto last_started = json_string(*value, "last_started", WHAT);
    // The field readers' errors are dropped here: one bad field discards the whole record.
    if (!generation || !session_name || !last_started) return std::nullopt;
    return PsycheStatus{*generation, std::move(*session_name), std::move(*last_started)};
}

std::optional<PsycheStatus> read_psyche_status(std::string_view agent_id) {
    // The path joins the id unchanged, so the check has to come before the path is built.
    if (!validate_agent_id(agent_id)) return std::nullopt;
    const auto text = read_record_file(psyche_status_path(agent_id));
    if (!text) return std::nullopt;
    return read_psyche_status_text(*text);
}

Status write_psyche_status(std::string_view agent_id, const PsycheStatus& status) {
    if (auto valid = validate_agent_id(agent_id); !valid)
        return fail(fmt::format("{} {}", INVALID_ID_PREFIX, valid.error().message));
    // A folder that cannot be made is returned as an error here, before psyche_status_path would
    // stop the process over it.
    if (auto folder = ensure_status_dir(); !folder) return std::unexpected(folder.error());
    (void)atomic_write_string(psyche_status_path(agent_id), write_psyche_status_text(status));
    return {};
}

}  // namespace talvo
