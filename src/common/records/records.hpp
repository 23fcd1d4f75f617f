// The perch record (info.json of every perch) and the tracked agent record.
//
// info.json, written compact with members in this order:
//   talvo_id, started, mode, pid (number or text), session_id, state,
//   then parent_pid, parent_id, agent_id, cwd (each only when present),
//   project_history (only when not empty).
// Readers match members by name in any order, ignore unknown members, and refuse a member given
// twice, a member of the wrong type, a pid that is neither an unsigned 32-bit number nor a text,
// and a state outside the seven lower-case kinds. A record that does not read is no record. The
// refusals name the perch record "struct InfoJson" (and the pid "untagged enum PidValue"), the
// words its diagnostics have always used. The file itself is read and written only through
// common/records/perch_record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/base/json.hpp"
#include "platform/error.hpp"

namespace talvo {

// The listening process of a perch, or a text (the system writes "BUSY") meaning alive but not
// listening.
struct PidValue {
    std::variant<std::uint32_t, std::string> value;

    static PidValue number(std::uint32_t pid) { return PidValue{pid}; }
    static PidValue text(std::string text) { return PidValue{std::move(text)}; }
    // "BUSY": online through the perch's `ready` marker, no process to signal.
    static PidValue busy() { return text("BUSY"); }
    bool is_number() const { return std::holds_alternative<std::uint32_t>(value); }
    std::optional<std::uint32_t> as_number() const;
    bool operator==(const PidValue&) const = default;
};

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... as stored.
std::string_view perch_state_text(PerchState state);
std::optional<PerchState> parse_perch_state(std::string_view text);

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;
    bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;  // empty when no branch was known
    std::string first_seen;
    std::string last_seen;
    bool operator==(const ProjectHistoryEntry&) const = default;
};

struct PerchRecord {
    std::string talvo_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<ProjectHistoryEntry> project_history;

    // A fresh record stamped with format_timestamp(); parent_id and agent_id absent, no history.
    static PerchRecord create(std::string id, std::string mode, std::uint32_t pid, std::string session_id,
                              PerchState state, std::optional<std::uint32_t> parent_pid,
                              std::optional<std::string> cwd);
    bool operator==(const PerchRecord&) const = default;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;
    bool operator==(const TrackedAgentInfo&) const = default;
};

Json to_json(const PerchRecord& info);
Json to_json(const TrackedAgentInfo& info);
Json to_json(const ProjectHistoryEntry& entry);
Json to_json(const MachineHistoryEntry& entry);

// Compact text of the record.
std::string perch_record_text(const PerchRecord& info);
std::string write_tracked_agent_info(const TrackedAgentInfo& info);

Result<PerchRecord> perch_record_from_json(const Json& value);
Result<PerchRecord> parse_perch_record(std::string_view text);
Result<TrackedAgentInfo> tracked_agent_info_from_json(const Json& value);
Result<TrackedAgentInfo> read_tracked_agent_info(std::string_view text);
Result<ProjectHistoryEntry> project_history_entry_from_json(const Json& value);
Result<MachineHistoryEntry> machine_history_entry_from_json(const Json& value);

}  // namespace talvo
