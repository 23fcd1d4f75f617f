/*
 * Holds the wrapper's lasting state and its traces on disk: the log, the published session state,
 * the sign-off rows and the perch records. create fills the state from the arguments and lets a
 * predecessor's hand-off file override part of it; publish_state writes the same fields back for
 * others to read. Launch times live on the steady clock in memory and as Unix seconds on disk,
 * with two converters between them. Logging is best effort and does not report failures to its
 * callers.
 */
#include "live/wrapper/wrapper_state.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "common/base/time_texts.hpp"
#include "common/fabric/soft_stop.hpp"
#include "common/fabric/spool.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/handoff_state.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "live/wrapper_paths.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/program_name.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string local_clock_text() {
    const auto local = local_now();
    if (!local) return "??:??:??";
    char buf[16];
    if (std::strftime(buf, sizeof buf, "%H:%M:%S", &local->fields) == 0) return "??:??:??";
    return buf;
}

// The lines of a text: split at line feeds, a carriage return before one dropped; a final line
// feed gives no extra line.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The largest offset at or before `at` that does not fall inside a UTF-8 sequence.
std::size_t utf8_boundary_at_or_before(std::string_view text, std::size_t at) {
    // Three steps back are enough, since a UTF-8 sequence has at most three continuation bytes. In
    // a text that starts with a two-byte character, offset 1 becomes 0; an offset at the end
    // stays.
    at = std::min(at, text.size());
    for (int back = 0; back < 3 && at > 0 && at < text.size() &&
                       (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
         ++back)
        --at;
    return at;
}

std::optional<WrapperHandoffState> load_handoff_state(std::string_view self_id, std::string_view psyche_id) {
    // Without the hand-off variable set to "1" the state file is neither read nor deleted, and the
    // wrapper starts with the values from its arguments.
    if (env_var(WRAPPER_HANDOFF_ENV.data()) != "1") return std::nullopt;
    auto state = load_and_delete(wrapper_state_path_resolved(self_id, psyche_id));
    // The session id becomes the word after "--resume": anything else makes the state malformed.
    if (state && !is_uuid_shape(state->session_uuid)) return std::nullopt;
    return state;
}

}  // namespace

// The switch has no default, so a compiler can warn when a LoopEnd value is added without a
// status. Anything not listed as a normal end gives 1.
int loop_end_status(LoopEnd end) {
    switch (end) {
        case LoopEnd::signoff:
        case LoopEnd::orphan:
        case LoopEnd::ready_gone:
            return 0;
        case LoopEnd::poll_failed:
        case LoopEnd::empty_backstop:
        case LoopEnd::start_failed:
            break;
    }
    return 1;
}

// Finds the steady instant as long ago as the given Unix second: at Unix time 1000, epoch 940
// gives now minus 60 seconds. An epoch in the future, an unreadable clock with a non-negative
// epoch and an overflow all give now, so the result is not later than the present.
Clock::time_point epoch_to_instant(std::int64_t epoch) {
    const auto now = Clock::now();
    const std::int64_t unix = unix_now().value_or(0);
    std::int64_t age = 0;
    if (__builtin_sub_overflow(unix, epoch, &age) || age <= 0) return now;
    using Rep = Clock::duration::rep;
    constexpr Rep per_sec = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    Rep age_ticks = 0;
    Rep back = 0;
    if (__builtin_mul_overflow(static_cast<Rep>(age), per_sec, &age_ticks) ||
        __builtin_sub_overflow(now.time_since_epoch().count(), age_ticks, &back))
        return now;
    return Clock::time_point(Clock::duration(back));
}

// The inverse of epoch_to_instant, in whole seconds: a point 60 seconds back at Unix time 1000
// gives 940. With an unreadable clock the result can be negative, which publish_state clamps.
std::int64_t instant_to_epoch(Clock::time_point point) {
    const std::int64_t unix = unix_now().value_or(0);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - point).count();
    return unix - static_cast<std::int64_t>(elapsed);
}

// The arguments come first and a valid hand-off state then replaces the session id, generation,
// pulse choice and launch time. Without one the session id is not set here and the launch time is
// the present.
WrapperState WrapperState::create(const WrapperArgs& args) {
    WrapperState s;
    s.self_id = args.self_id;
    s.psyche_id = args.self_id + "-psyche";
    s.period = args.period;
    s.gen = args.gen;
    s.session_name = args.session_name;
    s.pulse_psyche = args.pulse_psyche;
    s.log_path = wrapper_log_path(args.self_id);
    // A log folder that is not the user's own gets no line: others could read the prompts there.
    if (!ensure_logs_dir()) s.log_path.clear();
    s.exe = current_executable_path().value_or(utf8_to_path(executable_file_name("talvo")));
    s.last_fresh_launch = Clock::now();
    if (auto state = load_handoff_state(s.self_id, s.psyche_id)) {
        s.session_uuid = state->session_uuid;
        s.gen = state->gen;
        s.pulse_psyche = state->pulse_psyche;
        const auto epoch = state->last_fresh_launch_epoch;
        // The file's value is unsigned, so one beyond the signed range would turn negative in the
        // cast; it is read as a launch just now.
        s.last_fresh_launch = epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                  ? Clock::now()
                                  : epoch_to_instant(static_cast<std::int64_t>(epoch));
        s.hydrated_from_handoff = true;
        // Loading took the hand-off file away, so the state is written back for readers of the
        // published state. A failure is logged and the wrapper keeps the loaded values.
        if (auto written = write_wrapper_state(s.psyche_id, *state); !written)
            s.log(fmt::format("HANDOFF: wrapper-state republish failed: {}", written.error().message));
    }
    return s;
}

void WrapperState::append_log(std::string_view text) const {
    if (log_path.empty()) return;
    std::error_code ec;
    // Only the log's own file is measured and rolled; anything else in its place is refused by
    // the append below.
    if (const auto size = own_file_kind(log_path) == PathKind::regular ? fs::file_size(log_path, ec) : 0;
        !ec && size >= WRAPPER_LOG_ROLL_BYTES) {
        // Keeps one older log beside the current one. The append after it starts a new file when
        // the rename worked, and goes on in the old one when it did not.
        fs::path older = log_path;
        older += ".1";
        fs::rename(log_path, older, ec);
    }
    (void)append_file(log_path, text);
}

void WrapperState::log(std::string_view message) const {
    append_log(fmt::format("[{}] {}\n", local_clock_text(), message));
}

// The header gets a time stamp, while the body lines carry only the ">>>" mark. The body is
// gathered first and appended in one call, so the log is measured for rolling once per block.
void WrapperState::log_stdio_block(std::string_view header, std::string_view body) const {
    log(header);
    std::string block;
    const auto add_lines = [&block](std::string_view text) {
        for (const auto line : text_lines(text)) {
            block += ">>>  ";
            block += line;
            block += '\n';
        }
    };
    if (trim_unicode_space(body).empty()) {
        block = ">>>  (empty)\n";
    } else if (body.size() <= LOG_BLOCK_HEAD_BYTES + LOG_BLOCK_TAIL_BYTES) {
        add_lines(body);
    } else {
        const std::size_t head = utf8_boundary_at_or_before(body, LOG_BLOCK_HEAD_BYTES);
        // Cannot wrap below zero: this branch is reached only when the body is longer than head
        // and tail together. Moving the cut back to a character start makes the tail up to three
        // bytes longer, and the count of bytes left out uses the moved offsets.
        std::size_t tail = body.size() - LOG_BLOCK_TAIL_BYTES;
        tail = utf8_boundary_at_or_before(body, tail);
        add_lines(body.substr(0, head));
        block += fmt::format(">>>  [... {} bytes left out, {} bytes in all ...]\n", tail - head, body.size());
        add_lines(body.substr(tail));
    }
    append_log(block);
}

// Call it after changing any of these four members, as init_session does. A negative launch second
// becomes 0 before the unsigned cast, which would otherwise make it a huge number.
Status WrapperState::publish_state() const {
    return write_wrapper_state(psyche_id, WrapperHandoffState{.session_uuid = session_uuid,
                                                              .gen = gen,
                                                              .last_fresh_launch_epoch = static_cast<std::uint64_t>(
                                                                  std::max<std::int64_t>(0, instant_to_epoch(last_fresh_launch))),
                                                              .pulse_psyche = pulse_psyche});
}

fs::path WrapperState::psyche_perch() const { return nested_perch_dir(self_id, psyche_id); }

bool WrapperState::psyche_ready() const {
    std::error_code ec;
    return fs::exists(ready_file_at(psyche_perch()), ec);
}

// Marks all sign-offs waiting at the time of the call, so it belongs before a new one can be
// expected; a later call would discard that one too. Other rows are left alone, and a spool that
// cannot be read is skipped.
void WrapperState::drain_stale_init_signoffs() const {
    auto rows = peek_all(psyche_id, talvery_dir());
    if (!rows) return;
    std::vector<std::int64_t> stale;
    for (const auto& row : *rows)
        if (is_init_signoff_envelope(row.body)) stale.push_back(row.id);
    if (stale.empty()) return;
    (void)mark_delivered(psyche_id, stale, talvery_dir());
    log(fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), psyche_id));
}

void WrapperState::mark_psyche_online() const {
    (void)rewrite_perch_pid(psyche_perch(), PidValue::number(static_cast<std::uint32_t>(current_pid())),
                            PidRewrite::keep_members_of_any_object);
}

// Stops the Self's perch as well as both places where the Psyche may have one, nested and
// top-level.
void WrapperState::cleanup() const {
    soft_stop_perch(perch_dir(self_id));
    // Commune and signoff judge the Psyche by these two folders: no wrapper, no running Psyche.
    soft_stop_perch(psyche_perch());
    soft_stop_perch(perch_dir(psyche_id));
    const fs::path pid_file = wrapper_pid_path(self_id);
    if (auto text = read_record_file(pid_file)) {
        const auto trimmed = trim_unicode_space(*text);
        // The file goes only while it still names this process; a wrapper that has taken over may
        // have put its own pid there. Trimming lets a trailing line feed pass.
        if (trimmed == std::to_string(current_pid())) {
            std::error_code ec;
            fs::remove(pid_file, ec);
        }
    }
}

}  // namespace talvo
