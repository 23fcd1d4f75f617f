/*
 * Decides when an idle Self is due an echo commune and starts it as a detached process. The
 * cadence path goes from the sentinel's age to a decision, and from there to either a start or a
 * shorter next poll. The forced path skips the sentinel entirely, and both meet in
 * fire_echo_commune_inner. The sentinel file is the only state kept between calls, so removing it
 * is what closes an idle period.
 */
#include "live/wrapper/echo_fire.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/base/clock.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/paths.hpp"
#include "live/wrapper/orphan.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/spawn.hpp"

namespace talvo {

std::filesystem::path more_done_path(std::string_view psyche_id) {
    return perch_dir(psyche_id) / MORE_DONE_FILE;
}

std::optional<AgeSeconds> sentinel_age(const std::filesystem::path& path) {
    const auto times = file_times(path);
    if (!times) return std::nullopt;
    const auto since = times->birth ? times->birth : times->modified;
    if (!since) return std::nullopt;
    const auto age = age_of(*since);
    // The largest age passes any window, so a sentinel dated in the future fires at once instead
    // of waiting for the clock to catch up.
    if (age < WallClock::duration::zero()) return AgeSeconds{std::numeric_limits<std::uint64_t>::max()};
    // Fractions are cut off: 899.9 seconds count as 899, which is still below a window of 900.
    return AgeSeconds{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count())};
}

// With a window of 900, an age of 300 gives a fresh sentinel with 600 remaining, and an age of
// exactly 900 fires. An error in the existence check reads as no sentinel, while an unreadable age
// fires.
EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel, AgeSeconds window) {
    std::error_code ec;
    if (!std::filesystem::exists(sentinel, ec)) return EchoFireDecision::skip_no_sentinel();
    const auto age = sentinel_age(sentinel);
    if (!age || *age >= window) return EchoFireDecision::fire();
    // The test above guarantees that the age is below the window, so this unsigned subtraction
    // cannot wrap.
    return EchoFireDecision::skip_sentinel_fresh(window - *age);
}

// With the floor of 60, 10 seconds become 60 and 600 stay 600, so a sentinel about to come due
// does not cause a very short poll.
std::uint64_t clamp_short_pulse(std::uint64_t secs) {
    return std::max(secs, SHORT_PULSE_FLOOR_SECS);
}

std::optional<std::uint64_t> pulse_override_for(const EchoFireDecision& decision) {
    if (decision.kind != EchoFireDecision::Kind::SkipSentinelFresh) return std::nullopt;
    return clamp_short_pulse(decision.remaining.count());
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, EchoForce force, ForwardToSelf forward) {
    std::vector<std::string> argv{"_echo-commune"};
    if (force == EchoForce::yes) argv.emplace_back("--force");
    if (forward == ForwardToSelf::yes) argv.emplace_back("--forward-to-self");
    argv.emplace_back(session_uuid);
    argv.emplace_back(self_id);
    argv.emplace_back(psyche_id);
    return argv;
}

// True means that the process was started, not that the echo commune succeeded; its result is not
// seen here.
bool fire_echo_commune_inner(const WrapperIdentity& wrapper, const LogLine& log, std::string_view session_uuid,
                             EchoForce force, ForwardToSelf forward) {
    const auto started = spawn_detached_no_inherit(
        path_to_utf8(wrapper.exe), build_inner_argv(session_uuid, wrapper.self_id, wrapper.psyche_id, force, forward));
    if (!started) {
        log(fmt::format("[ECHO-FIRE] spawn FAILED: {}", spawn_error_text(started.error())));
        return false;
    }
    log(fmt::format("[ECHO-FIRE] spawned _echo-commune pid={} session={}", *started, session_uuid));
    return true;
}

// Neither reads nor removes the sentinel, so a cadence start that is due remains due. The result
// of the start is ignored because a failure has already been logged.
void fire_echo_commune_force(const WrapperIdentity& wrapper, const LogLine& log, std::string_view prior_session,
                             bool forward_to_self, std::string_view source) {
    log(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                    prior_session, forward_to_self, source));
    // The source is only logged: the echo commune has no use for it.
    fire_echo_commune_inner(wrapper, log, prior_session, EchoForce::yes,
                            forward_to_self ? ForwardToSelf::yes : ForwardToSelf::no);
}

std::optional<std::uint64_t> fire_echo_commune_if_due(const WrapperIdentity& wrapper, const LogLine& log) {
    const auto sentinel = more_done_path(wrapper.psyche_id);
    const auto decision = echo_fire_decision(sentinel, ECHO_COMMUNE_WINDOW);
    // Covers both skips: a fresh sentinel gives a shortened poll, a missing one gives none.
    if (decision.kind != EchoFireDecision::Kind::Fire) return pulse_override_for(decision);

    // The session id becomes a positional word after the options, so only a uuid may stand there.
    const auto session = read_self_session_uuid_from_info(wrapper.self_id);
    std::error_code ec;
    if (!session || !is_uuid_shape(*session)) {
        // Left in place, the sentinel would stay due and lead back to this branch on each later
        // call.
        std::filesystem::remove(sentinel, ec);
        log("[ECHO-FIRE] cadence: no usable Self session id; sentinel dropped");
        return std::nullopt;
    }
    // One idle period, one echo commune: the idle hook writes a new sentinel at the next idle.
    if (fire_echo_commune_inner(wrapper, log, *session, EchoForce::no, ForwardToSelf::no))
        std::filesystem::remove(sentinel, ec);
    return std::nullopt;
}

}  // namespace talvo
