/*
 * Converts the wrapper hand-off state between its struct and its JSON text, and writes, reads and
 * awaits the file that holds it. Writing runs from write_wrapper_state through to_json to one
 * atomic replacement; reading runs the text through parse_wrapper_state, and the file readers
 * reduce each failure to std::nullopt. The waiting reader resolves the path and rereads the file
 * on each attempt, because another process may publish it meanwhile.
 */
#include "common/records/handoff_state.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"

namespace talvo {
namespace {

constexpr std::string_view WHAT = "struct WrapperHandoffState";
constexpr std::string_view FILE_NAME = "wrapper-state.json";

// The parse error is dropped on purpose of the return type: callers see a missing file and a
// malformed one alike, which lets the retry loop simply look again.
std::optional<WrapperHandoffState> read_state_file(const fs::path& path) {
    auto text = read_record_file(path);
    if (!text) return std::nullopt;
    auto state = parse_wrapper_state(*text);
    if (!state) return std::nullopt;
    return *state;
}

}  // namespace

Json to_json(const WrapperHandoffState& state) {
    Json j = Json::object();
    j["session_uuid"] = state.session_uuid;
    j["gen"] = state.gen;
    j["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    j["pulse_psyche"] = state.pulse_psyche;
    return j;
}

// Members are checked one after another and the first that fails decides the error, so a value
// with several faults reports just one.
Result<WrapperHandoffState> wrapper_handoff_state_from_json(const Json& value) {
    if (auto ok = json_require_object(value, WHAT); !ok) return std::unexpected(ok.error());
    auto uuid = json_string(value, "session_uuid", WHAT);
    if (!uuid) return std::unexpected(uuid.error());
    auto gen = json_u32(value, "gen", WHAT);
    if (!gen) return std::unexpected(gen.error());
    auto launched = json_u64(value, "last_fresh_launch_epoch", WHAT);
    if (!launched) return std::unexpected(launched.error());
    auto pulse = json_opt_bool(value, "pulse_psyche", WHAT);
    if (!pulse) return std::unexpected(pulse.error());
    // `pulse` holds an optional inside a Result: a wrong type has already returned above, and an
    // absent member becomes false here.
    return WrapperHandoffState{std::move(*uuid), *gen, *launched, pulse->value_or(false)};
}

Result<WrapperHandoffState> parse_wrapper_state(std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return std::unexpected(value.error());
    return wrapper_handoff_state_from_json(*value);
}

std::string write_wrapper_state_text(const WrapperHandoffState& state) {
    return dump_pretty(to_json(state));
}

fs::path wrapper_state_path(std::string_view id) {
    return perch_dir(id) / FILE_NAME;
}

Status write_atomic(const fs::path& target, const WrapperHandoffState& state) {
    return atomic_write_string(target, write_wrapper_state_text(state));
}

Status write_wrapper_state(std::string_view id, const WrapperHandoffState& state) {
    const fs::path target = wrapper_state_path(id);
    // A folder that cannot be made shows up as the write's own error.
    (void)create_private_dirs(target.parent_path());
    return write_atomic(target, state);
}

// The text is held in memory before the file goes, so the parse result does not depend on the
// deletion.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
    auto text = read_record_file(path);
    if (!text) return std::nullopt;
    auto state = parse_wrapper_state(*text);
    std::error_code ec;
    // The error code only keeps remove from throwing. A file that could not be deleted still
    // yields its state, so a later call may return the same state again.
    fs::remove(path, ec);
    if (!state) return std::nullopt;
    return *state;
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view id) {
    return read_state_file(wrapper_state_path(id));
}

// Example: with nested written at 100 and flat at 100 the nested path wins; with flat at 101 the
// flat one does. The result is only a path, and the file may change or vanish before the caller
// opens it.
fs::path wrapper_state_path_resolved(std::string_view parent_id, std::string_view child_id) {
    const fs::path nested = nested_perch_dir(parent_id, child_id) / FILE_NAME;
    const fs::path flat = perch_dir(child_id) / FILE_NAME;
    std::error_code ec;
    // With an error code, exists answers false instead of throwing, so a nested file that cannot
    // be examined counts as missing.
    if (!fs::exists(nested, ec)) return flat;
    if (!fs::exists(flat, ec)) return nested;
    auto nested_time = file_mtime_system(nested);
    auto flat_time = file_mtime_system(flat);
    if (nested_time && flat_time && *flat_time > *nested_time) return flat;
    return nested;
}

std::optional<WrapperHandoffState> read_wrapper_state_with_retry(std::string_view self_id, std::string_view psyche_id,
                                                                 std::string_view tag) {
    return read_wrapper_state_with_retry(self_id, psyche_id, tag, RetryPlan{});
}

std::optional<WrapperHandoffState> read_wrapper_state_with_retry(std::string_view self_id, std::string_view psyche_id,
                                                                 std::string_view tag, const RetryPlan& plan) {
    using namespace std::chrono;
    // A steady clock keeps the reported milliseconds right when the system time is set during the
    // wait.
    const auto start = steady_clock::now();
    // With `attempts` at 0 or below the body does not run: nothing is read and the warning follows
    // at once.
    for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
        // Asked before the read, so that a state published just before the end is still taken.
        const bool writer_gone = plan.writer_alive && !plan.writer_alive();
        // Resolved anew on each attempt, since either file may appear or become the newer one
        // while this waits.
        auto state = read_state_file(wrapper_state_path_resolved(self_id, psyche_id));
        // A state without a session id counts as not yet published, so the wait goes on rather
        // than returning it.
        if (state && !state->session_uuid.empty()) {
            const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
            print_err_line(fmt::format("wrapper-state read: {}ms ({})", elapsed, tag));
            return state;
        }
        // Tested only after the read above, which makes that read the final one once the writer
        // has ended.
        if (writer_gone) return std::nullopt;
        // No sleep follows the last attempt: the default plan sleeps 79 times 250 ms, 19750 ms,
        // while the warning names 20000.
        if (attempt < plan.attempts) std::this_thread::sleep_for(plan.interval);
    }
    // The figure is the nominal budget, attempts times the interval, not the time slept.
    const auto budget = static_cast<long long>(plan.attempts) * plan.interval.count();
    print_err_line(
        fmt::format("WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms ({}); skipping row",
                    self_id, budget, tag));
    return std::nullopt;
}

}  // namespace talvo
