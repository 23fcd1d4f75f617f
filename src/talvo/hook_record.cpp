#include "talvo/hook_record.hpp"

#include "common/base/json.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/perch_lookup.hpp"

namespace talvo {
namespace {

std::optional<std::string> text_member(const Json& value, const char* key, bool keep_empty) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (text.empty() && !keep_empty) return std::nullopt;
    return text;
}

}  // namespace

HookRecord read_hook_record(std::string_view text) {
    // Keep only the top-level members read here while parsing; the rest may be large.
    const Json::parser_callback_t keep = [](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1)
            return parsed == "session_id" || parsed == "agent_id" || parsed == "notification_type";
        return true;
    };
    const Json value = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
    if (!value.is_object()) return {};
    return HookRecord{
        .session_id = text_member(value, "session_id", false),
        .agent_id = text_member(value, "agent_id", false),
        .notification_type = text_member(value, "notification_type", true),
    };
}

std::optional<std::string> hook_own_perch(const HookRecord& record) {
    auto id = record.session_id ? find_perch_by_session(*record.session_id) : find_perch_by_parent_pid();
    if (!id || !validate_agent_id(*id)) return std::nullopt;
    return id;
}

}  // namespace talvo
