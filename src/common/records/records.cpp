/*
 * Converts perch records and tracked agent records between their structs and compact JSON text.
 * Writing goes from to_json to dump_compact. Reading goes from parse_json_strict to a *_from_json
 * function, which answers with the first member that fails, so a caller gets a complete record or
 * an error and no partly filled one. The two directions must agree member by member: one written
 * but not read back is lost as soon as a record is read and stored again. The functions share only
 * the constant texts below and keep no state between calls.
 */
#include "common/records/records.hpp"

#include <array>

#include <fmt/format.h>

#include "common/base/time_texts.hpp"

namespace talvo {
namespace {

// Indexed by the numeric value of PerchState, in both directions, so the order here must be the
// order of the enumerators: PerchState::Psyche is 3 and STATE_TEXTS[3] is "psyche". A new state
// needs its text at the same position, otherwise stored records change meaning or the lookup runs
// past the end.
constexpr std::array<std::string_view, 7> STATE_TEXTS = {"listener", "capsule", "live", "psyche", "spine", "touch", "working"};

// These names appear in error texts, not in the stored JSON. The pid and state refusals in
// perch_record_from_json spell "struct InfoJson" out themselves, so a change to INFO must be
// repeated there.
constexpr std::string_view INFO = "struct InfoJson";
constexpr std::string_view TRACKED = "struct TrackedAgentInfo";
constexpr std::string_view MACHINE = "struct MachineHistoryEntry";
constexpr std::string_view PROJECT = "struct ProjectHistoryEntry";

// Reads an optional array member through read_entry. A missing or null member gives an empty list,
// so the caller cannot tell "absent" from "empty"; any other type that is not an array is an
// error.
template <class T, class F>
Result<std::vector<T>> read_list(const Json& obj, std::string_view key, std::string_view what, F read_entry) {
    std::vector<T> out;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return out;
    if (!it->is_array()) return fail(fmt::format("invalid type for field `{}` in {}: expected a sequence", key, what));
    for (const auto& item : *it) {
        auto entry = read_entry(item);
        // One bad entry refuses the whole list, and with it the record around it; the entries read
        // so far are discarded.
        if (!entry) return std::unexpected(entry.error());
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace

// A text pid such as "BUSY" gives std::nullopt. A stored 0 is still a number and comes back as 0,
// so callers that care must test for it themselves.
std::optional<std::uint32_t> PidValue::as_number() const {
    if (auto* n = std::get_if<std::uint32_t>(&value)) return *n;
    return std::nullopt;
}

// The index is not range-checked: the value must be one of the seven enumerators, not an arbitrary
// integer cast to PerchState.
std::string_view perch_state_text(PerchState state) { return STATE_TEXTS[static_cast<std::size_t>(state)]; }

// Compares exactly, case included: "live" matches at index 2 and gives PerchState::Live, while
// "Live" gives std::nullopt.
std::optional<PerchState> parse_perch_state(std::string_view text) {
    for (std::size_t i = 0; i < STATE_TEXTS.size(); ++i)
        if (STATE_TEXTS[i] == text) return static_cast<PerchState>(i);
    return std::nullopt;
}

// Takes a numeric pid only. A record that should carry a text pid needs its pid replaced after the
// call, for example with PidValue::busy().
PerchRecord PerchRecord::create(std::string id, std::string mode, std::uint32_t pid, std::string session_id,
                                PerchState state, std::optional<std::uint32_t> parent_pid,
                                std::optional<std::string> cwd) {
    PerchRecord info;
    info.talvo_id = std::move(id);
    info.started = format_timestamp();
    info.mode = std::move(mode);
    info.pid = PidValue::number(pid);
    info.session_id = std::move(session_id);
    info.state = state;
    info.parent_pid = parent_pid;
    info.cwd = std::move(cwd);
    return info;
}

Json to_json(const ProjectHistoryEntry& e) {
    Json j = Json::object();
    j["name"] = e.name;
    j["branch"] = e.branch;
    j["first_seen"] = e.first_seen;
    j["last_seen"] = e.last_seen;
    return j;
}

Json to_json(const MachineHistoryEntry& e) {
    Json j = Json::object();
    j["name"] = e.name;
    j["first_seen"] = e.first_seen;
    j["last_seen"] = e.last_seen;
    return j;
}

Json to_json(const PerchRecord& info) {
    Json j = Json::object();
    j["talvo_id"] = info.talvo_id;
    j["started"] = info.started;
    j["mode"] = info.mode;
    // The variant has only two alternatives, so when as_number gives nothing the value is a text
    // and std::get cannot pick the wrong one. A pid of 4120 is stored as the number 4120, busy()
    // as the text "BUSY".
    if (auto n = info.pid.as_number()) j["pid"] = *n;
    else j["pid"] = std::get<std::string>(info.pid.value);
    j["session_id"] = info.session_id;
    j["state"] = std::string(perch_state_text(info.state));
    if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
    if (info.parent_id) j["parent_id"] = *info.parent_id;
    if (info.agent_id) j["agent_id"] = *info.agent_id;
    if (info.cwd) j["cwd"] = *info.cwd;
    // Leaving the member out loses nothing, because read_list turns a missing project_history back
    // into an empty vector.
    if (!info.project_history.empty()) {
        Json list = Json::array();
        for (const auto& e : info.project_history) list.push_back(to_json(e));
        j["project_history"] = std::move(list);
    }
    return j;
}

// Unlike the perch record, both histories are written even when empty, as []. Only
// last_project_name is left out when it has no value.
Json to_json(const TrackedAgentInfo& info) {
    Json j = Json::object();
    j["agent_id"] = info.agent_id;
    j["last_started"] = info.last_started;
    j["last_machine_name"] = info.last_machine_name;
    if (info.last_project_name) j["last_project_name"] = *info.last_project_name;
    Json machines = Json::array();
    for (const auto& e : info.machine_history) machines.push_back(to_json(e));
    j["machine_history"] = std::move(machines);
    Json projects = Json::array();
    for (const auto& e : info.project_history) projects.push_back(to_json(e));
    j["project_history"] = std::move(projects);
    return j;
}

std::string perch_record_text(const PerchRecord& info) { return dump_compact(to_json(info)); }
std::string write_tracked_agent_info(const TrackedAgentInfo& info) { return dump_compact(to_json(info)); }

Result<ProjectHistoryEntry> project_history_entry_from_json(const Json& value) {
    if (auto ok = json_require_object(value, PROJECT); !ok) return std::unexpected(ok.error());
    ProjectHistoryEntry e;
    auto name = json_string(value, "name", PROJECT);
    auto branch = json_string(value, "branch", PROJECT);
    auto first = json_string(value, "first_seen", PROJECT);
    auto last = json_string(value, "last_seen", PROJECT);
    // All four members are read before any is checked, so with several bad ones the error reported
    // is the first in this list's order, not in the order of the JSON text.
    for (auto* r : {&name, &branch, &first, &last})
        if (!*r) return std::unexpected(r->error());
    return ProjectHistoryEntry{*name, *branch, *first, *last};
}

Result<MachineHistoryEntry> machine_history_entry_from_json(const Json& value) {
    if (auto ok = json_require_object(value, MACHINE); !ok) return std::unexpected(ok.error());
    auto name = json_string(value, "name", MACHINE);
    auto first = json_string(value, "first_seen", MACHINE);
    auto last = json_string(value, "last_seen", MACHINE);
    for (auto* r : {&name, &first, &last})
        if (!*r) return std::unexpected(r->error());
    return MachineHistoryEntry{*name, *first, *last};
}

Result<PerchRecord> perch_record_from_json(const Json& value) {
    if (auto ok = json_require_object(value, INFO); !ok) return std::unexpected(ok.error());
    PerchRecord info;
    auto id = json_string(value, "talvo_id", INFO);
    if (!id) return std::unexpected(id.error());
    auto started = json_string(value, "started", INFO);
    if (!started) return std::unexpected(started.error());
    auto mode = json_string(value, "mode", INFO);
    if (!mode) return std::unexpected(mode.error());
    // The pid is examined by hand because it may have either of two types. The number is tried
    // first, then the text; a value such as true or -1 fits neither and refuses the record.
    auto pid_it = value.find("pid");
    if (pid_it == value.end()) return fail("missing field `pid` in struct InfoJson");
    if (auto n = json_as_u32(*pid_it)) info.pid = PidValue::number(*n);
    else if (pid_it->is_string()) info.pid = PidValue::text(pid_it->get<std::string>());
    else return fail("data did not match any variant of untagged enum PidValue");
    auto session = json_string(value, "session_id", INFO);
    if (!session) return std::unexpected(session.error());
    auto state_it = value.find("state");
    if (state_it == value.end()) return fail("missing field `state` in struct InfoJson");
    // Tested before the text is taken, so a state of another type ends in an error result and
    // get<std::string> runs only on a string.
    if (!state_it->is_string())
        return fail("invalid type for field `state` in struct InfoJson: expected variant identifier");
    const auto state_text = state_it->get<std::string>();
    auto state = parse_perch_state(state_text);
    // The accepted names are written out in this message, so it must be changed together with
    // STATE_TEXTS.
    if (!state) return fail(fmt::format("unknown variant `{}` for variant identifier, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, `touch`, `working`", state_text));
    // The optional members come back as a Result around an optional. The test here asks whether
    // reading failed, not whether the member is present; an absent parent_pid passes and is stored
    // as std::nullopt by the dereference further down.
    auto parent_pid = json_opt_u32(value, "parent_pid", INFO);
    if (!parent_pid) return std::unexpected(parent_pid.error());
    auto parent_id = json_opt_string(value, "parent_id", INFO);
    if (!parent_id) return std::unexpected(parent_id.error());
    auto agent_id = json_opt_string(value, "agent_id", INFO);
    if (!agent_id) return std::unexpected(agent_id.error());
    auto cwd = json_opt_string(value, "cwd", INFO);
    if (!cwd) return std::unexpected(cwd.error());
    auto history = read_list<ProjectHistoryEntry>(value, "project_history", INFO, project_history_entry_from_json);
    if (!history) return std::unexpected(history.error());
    // The texts are moved out of their results, which is possible only now that every check has
    // passed and no result is looked at again.
    info.talvo_id = std::move(*id);
    info.started = std::move(*started);
    info.mode = std::move(*mode);
    info.session_id = std::move(*session);
    info.state = *state;
    info.parent_pid = *parent_pid;
    info.parent_id = std::move(*parent_id);
    info.agent_id = std::move(*agent_id);
    info.cwd = std::move(*cwd);
    info.project_history = std::move(*history);
    return info;
}

// A member given twice can be noticed only while the text is parsed, so that refusal rests on
// parse_json_strict. perch_record_from_json, called directly with a Json value, makes no such
// check.
Result<PerchRecord> parse_perch_record(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    return perch_record_from_json(*value);
}

Result<TrackedAgentInfo> tracked_agent_info_from_json(const Json& value) {
    if (auto ok = json_require_object(value, TRACKED); !ok) return std::unexpected(ok.error());
    auto agent_id = json_string(value, "agent_id", TRACKED);
    if (!agent_id) return std::unexpected(agent_id.error());
    auto last_started = json_string(value, "last_started", TRACKED);
    if (!last_started) return std::unexpected(last_started.error());
    auto machine = json_string(value, "last_machine_name", TRACKED);
    if (!machine) return std::unexpected(machine.error());
    auto project = json_opt_string(value, "last_project_name", TRACKED);
    if (!project) return std::unexpected(project.error());
    auto machines = read_list<MachineHistoryEntry>(value, "machine_history", TRACKED, machine_history_entry_from_json);
    if (!machines) return std::unexpected(machines.error());
    auto projects = read_list<ProjectHistoryEntry>(value, "project_history", TRACKED, project_history_entry_from_json);
    if (!projects) return std::unexpected(projects.error());
    // Filled by position, in the declaration order of TrackedAgentInfo. The first three members
    // are all strings, so swapping two of them, here or in the struct, would still compile and
    // silently exchange their values.
    return TrackedAgentInfo{*agent_id, *last_started, *machine, *project, *machines, *projects};
}

Result<TrackedAgentInfo> read_tracked_agent_info(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    return tracked_agent_info_from_json(*value);
}

}  // namespace talvo
