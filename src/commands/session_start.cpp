/*
 * Runs the steps of the SessionStart hook in order, turning the hook record into environment
 * lines, perch record updates and text for the session. Standard input is read once: the early
 * steps use the parsed record, while the picker and resume steps get the raw text. A Caller shared
 * by the steps remembers the host process and the self perches. The prior session id has to be
 * taken before the refresh overwrites it, because the re-orientation passes it on to the Psyche.
 * Steps run inside guarded, so an exception in one does not stop the next.
 */
#include "commands/session_start.hpp"

#include <cstdio>
#include <exception>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/base/console.hpp"
#include "common/base/json.hpp"
#include "common/fabric/delivery.hpp"
#include "common/live/control_texts.hpp"
#include "common/live/pick_spec.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/exec_handoff.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perch_lookup.hpp"
#include "commands/session_env.hpp"
#include "commands/session_resume.hpp"
#include "commands/version_trampoline.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

// Thrown by the parse callback and by text_field, and caught in read_session_start_record, which
// turns it into an absent record.
struct MalformedRecord {};

// The parse callback keeps top-level members by this list, so a field newly read with text_field
// must be added here too, or it would be dropped and look absent.
constexpr std::string_view FIELDS[] = {"session_id", "source", "agent_type"};

// A text member, null or missing as none; any other type makes the record malformed.
std::optional<std::string> text_field(const Json& root, std::string_view key) {
    const auto it = root.find(key);
    if (it == root.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw MalformedRecord{};
    return it->get<std::string>();
}

// What the steps share of one run: the host process and the self perches, each looked up once.
// The list is taken before the session id is refreshed; what the steps read of it (the host
// process of each perch) does not change with that.
class Caller {
public:
    std::optional<std::uint32_t> host() {
        if (!m_host) m_host = get_parent_pid();
        return *m_host;
    }
    // Without a host process the perch list is not read at all. Should list_self_perches throw,
    // m_perches stays unset and a later step tries again.
    std::optional<std::string> perch_by_parent_pid() {
        const auto pid = host();
        if (!pid) return std::nullopt;
        if (!m_perches) m_perches = list_self_perches();
        return find_perch_by_parent_pid(*m_perches, pid);
    }

private:
    // The outer optional says whether the look-up has run, the inner one whether it found a
    // process. A look-up that found nothing is thus remembered as well and not repeated.
    std::optional<std::optional<std::uint32_t>> m_host;
    std::optional<std::vector<PerchEntry>> m_perches;
};

// The id is validated before it becomes a folder path. A refused id and an unreadable record both
// give none, so callers cannot tell them apart.
std::optional<PerchRecord> flat_record(std::string_view id) {
    if (!validate_agent_id(id)) return std::nullopt;
    auto info = read_perch_record(perch_dir(id));
    if (!info) return std::nullopt;
    return std::move(*info);
}

// The lines are appended, so a further event in the same session adds them again. When the file is
// sourced the later assignment wins, and parse_talvo_from_env_file likewise takes the last one.
void write_env_vars() {
    const auto env_file = env_nonempty("CLAUDE_ENV_FILE");
    if (!env_file) return;
    const auto program = program_path_text();
    if (!program) return;
    if (const auto lines = program_export_lines(*program))
        (void)append_file(utf8_to_path(*env_file), *lines, WriteOpen::as_named);
}

// A failed read and text that is not UTF-8 both give an empty input. That parses to no record, so
// the steps needing a session id or a source do nothing.
std::string read_input() {
    auto text = read_standard_input();
    if (!text || !is_valid_utf8(*text)) return {};
    return std::move(*text);
}

// The id goes between the quotes without escaping because is_exportable_session_id admits just
// letters, digits, ".", "_" and "-". If that check were loosened, the value would have to pass
// through escape_env_value first.
void write_session_id(const std::optional<SessionStartRecord>& record) {
    if (!record || !record->session_id || !is_exportable_session_id(*record->session_id)) return;
    const auto env_file = env_nonempty("CLAUDE_ENV_FILE");
    if (!env_file) return;
    (void)append_file(utf8_to_path(*env_file), fmt::format("{}\"{}\"\n", SESSION_ID_EXPORT, *record->session_id),
                      WriteOpen::as_named);
}

// The look-up by session is not used here: it would already rewrite the session id.
std::optional<std::string> snapshot_prior_session_id(const std::optional<SessionStartRecord>& record, Caller& caller) {
    if (!record || !record->session_id) return std::nullopt;
    const auto id = caller.perch_by_parent_pid();
    if (!id) return std::nullopt;
    const auto info = flat_record(*id);
    // An empty recorded id counts as none, so no control message is sent for it later.
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
}

// The new session id is tried first and the host process second. When neither leads to a perch,
// nothing is patched.
void refresh_info_json_session_id(const std::optional<SessionStartRecord>& record, Caller& caller) {
    if (!record || !record->session_id) return;
    auto id = find_perch_by_session(*record->session_id, caller.host());
    if (!id) id = caller.perch_by_parent_pid();
    if (id) patch_session_id(*id, *record->session_id);
}

// This reads the hook's own environment, which the line appended to the session file does not
// change. A session that matches no perch does not end the search: the parent look-up still
// follows.
std::optional<std::string> resolve_agent_id_for_reorientation(Caller& caller) {
    if (const auto session = env_nonempty("TALVO_SESSION_ID"))
        if (auto id = find_perch_by_session(*session, caller.host())) return id;
    return caller.perch_by_parent_pid();
}

bool inject_reorientation_if_needed(const std::optional<SessionStartRecord>& record, const std::optional<std::string>& prior,
                                    Caller& caller) {
    if (!record || record->agent_type || env_var("CLAUDE_CODE_TEAM_NAME")) return false;
    // A missing source compares unequal to both texts, so the dereference below is reached only
    // when there is a value.
    if (record->source != "clear" && record->source != "compact") return false;
    const std::string source = *record->source;
    const auto id = resolve_agent_id_for_reorientation(caller);
    if (!id) return false;
    const auto info = flat_record(*id);
    const bool live = info && info->state == PerchState::Live;
    inject_reorientation(*id, live);
    // Sent after the printing, so a delivery that fails cannot cost the session its
    // re-orientation. Without a prior id there is no ended session to name, and nothing is sent.
    if (live && prior) dispatch_fire_echo_commune(*id, *prior, source);
    // True means that a perch was found, even if printing or delivery failed. The hook then skips
    // the picker and the resume blocks, which could repeat what was just printed.
    return true;
}

void auto_pick(const std::string& input, Caller& caller) {
    const auto env = AutoPickEnvSnapshot::capture();
    const auto src = parse_auto_pick_source_input(input);
    // The perch is looked up only when every other gate is open: the answer is the same.
    if (!should_emit_auto_pick(env, src, false) || caller.perch_by_parent_pid()) return;
    std::string spec;
    try {
        spec = pick_spec_json(std::nullopt);
    } catch (const std::exception&) {
        // The picker is still emitted, with an empty line between its tags. An exception of
        // another type is not caught here; it leaves the step and no picker is printed.
        spec.clear();
    }
    emit_auto_pick(spec);
}

// What the session is told when the home cannot be used ("{}": the error), in place of every
// block that would need it.
constexpr std::string_view HOME_REFUSED_BLOCK =
    "<talvo_home_refused>\n"
    "talvo cannot use its home folder: {}\n"
    "Messages, perches and live agents are unavailable in this session; every talvo command stops with "
    "this error until it is put right.\n"
    "</talvo_home_refused>\n";

// Runs one step; whatever goes wrong inside stays inside.
template <typename Step>
void guarded(Step&& step) {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

// Parse errors and MalformedRecord end in the same catch, so one bad field voids the whole record:
// {"source":5} gives none, not a record without a source.
std::optional<SessionStartRecord> read_session_start_record(std::string_view text) {
    if (text.empty()) return std::nullopt;
    try {
        // Only a second occurrence of one of the three fields in the record itself is refused.
        std::set<std::string_view> seen;
        int depth = 0;
        const Json root = Json::parse(text.begin(), text.end(), [&](int, Json::parse_event_t event, Json& parsed) {
            switch (event) {
                case Json::parse_event_t::object_start:
                case Json::parse_event_t::array_start:
                    ++depth;
                    break;
                case Json::parse_event_t::object_end:
                case Json::parse_event_t::array_end:
                    --depth;
                    break;
                case Json::parse_event_t::key:
                    if (depth == 1) {
                        // Other members are dropped while parsing: the record may be large.
                        const auto& key = parsed.get_ref<const std::string&>();
                        for (const auto field : FIELDS) {
                            if (key != field) continue;
                            // The set stores views of the constant FIELDS texts, not of the parsed
                            // key, so they stay valid after this callback returns.
                            if (!seen.insert(field).second) throw MalformedRecord{};
                            return true;
                        }
                        return false;
                    }
                    break;
                default:
                    break;
            }
            return true;
        });
        // Texts such as [1] or "startup" are valid JSON but not a record.
        if (!root.is_object()) return std::nullopt;
        SessionStartRecord record;
        record.session_id = text_field(root, "session_id");
        // Keeps the rule that session_id is never empty. The other two may be: an empty agent_type
        // still counts as present where the gates test it.
        if (record.session_id && record.session_id->empty()) record.session_id.reset();
        record.source = text_field(root, "source");
        record.agent_type = text_field(root, "agent_type");
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view text) {
    const auto record = read_session_start_record(text);
    // The absent source is not "startup", so a bad record keeps the picker away.
    if (!record) return {};
    return AutoPickSourceInput{record->source, record->agent_type};
}

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
    // The copy into a std::string supplies the terminating zero, which a string_view does not
    // promise.
    const auto present = [](std::string_view name) { return env_var(std::string(name).c_str()).has_value(); };
    return AutoPickEnvSnapshot{
        .handoff_child = present(HANDOFF_CHILD_ENV),
        .trampoline_guard = present(TRAMPOLINE_GUARD_ENV),
        .echo_commune = present("TALVO_ECHO_COMMUNE"),
        .skip_resume = present("TALVO_SKIP_RESUME"),
        .team_name = present("CLAUDE_CODE_TEAM_NAME"),
    };
}

// The answer depends on the arguments alone. auto_pick uses this to ask with has_perch false
// first, and looks the perch up only if that could still change the result.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src, bool has_perch) {
    if (src.source != "startup") return false;
    if (src.agent_type) return false;
    if (env.handoff_child || env.trampoline_guard) return false;
    if (env.echo_commune) return false;
    if (env.skip_resume || env.team_name) return false;
    return !has_perch;
}

// The spec is embedded as text, not as nested JSON: {"a":1} comes out as {\"a\":1}, and the line
// feeds around it are escaped, so the result stays one line.
std::string auto_pick_line(std::string_view spec_json) {
    Json inner = Json::object();
    inner["hookEventName"] = "SessionStart";
    inner["additionalContext"] = fmt::format("<qel-live-auto-pick>\n{}\n</qel-live-auto-pick>", spec_json);
    Json line = Json::object();
    line["hookSpecificOutput"] = std::move(inner);
    return dump_compact(line);
}

void emit_auto_pick(std::string_view spec_json) {
    std::string line = auto_pick_line(spec_json);
    line += '\n';
    // Text still held in the stdio buffer goes out first, so it cannot land behind this line.
    std::fflush(stdout);
    (void)write_standard_output(line);
}

bool is_claude_uuid_shape(std::string_view text) {
    return is_uuid_shape(text);
}

// The body separates its fields with blanks, and an id of uuid shape holds none, so it stays one
// field. The source is not checked here; the hook's own call passes "clear" or "compact".
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior, std::string_view source) {
    if (!is_claude_uuid_shape(prior)) return std::nullopt;
    return fmt::format("{}{} forward_to_self=true source={}", FIRE_ECHO_COMMUNE_NOW_PREFIX, prior, source);
}

void dispatch_fire_echo_commune(std::string_view id, std::string_view prior, std::string_view source) {
    const auto body = build_fire_echo_commune_body(prior, source);
    if (!body) {
        print_err_line("[FIRE-EC] malformed prior_session, skipping");
        return;
    }
    // With the id "ana" the message goes from "ana" to "ana-psyche". Both an error result and an
    // exception are dropped.
    guarded([&] { (void)deliver_body(fmt::format("{}-psyche", id), id, *body); });
}

int run_session_start() {
    // With the signal ignored, a write to a closed pipe comes back as an error instead of ending
    // the process before it can return 0.
    ignore_sigpipe();
    // The hook makes the home ready itself: where that fails, the steps that read or write it are
    // left out and the session learns why, while the hook still succeeds.
    const Result<std::filesystem::path> home = ensure_talvery_dir();
    Caller caller;
    // Needs no usable home, so it runs before the result of ensure_talvery_dir is looked at.
    guarded(write_env_vars);
    std::string input;
    guarded([&] { input = read_input(); });
    const std::optional<SessionStartRecord> record = read_session_start_record(input);
    guarded([&] { write_session_id(record); });
    std::optional<std::string> prior;
    if (home) {
        // If this step fails, prior stays empty: the re-orientation is still printed, but the
        // Psyche is not asked to distil the ended session.
        guarded([&] { prior = snapshot_prior_session_id(record, caller); });
        guarded([&] { refresh_info_json_session_id(record, caller); });
    }
    guarded(version_trampoline);
    guarded(sync_settings_json);
    if (!home) {
        std::fflush(stdout);
        (void)write_standard_output(fmt::format(HOME_REFUSED_BLOCK, home.error().message));
        return 0;
    }
    // Stays false when the step throws, so the picker and resume steps then run after all.
    bool reoriented = false;
    guarded([&] { reoriented = inject_reorientation_if_needed(record, prior, caller); });
    if (reoriented) return 0;
    guarded([&] { auto_pick(input, caller); });
    // Flushed between the two steps to keep the picker's line ahead of the resume blocks.
    std::fflush(stdout);
    guarded([&] { run_with_input(input); });
    std::fflush(stdout);
    return 0;
}

}  // namespace talvo
