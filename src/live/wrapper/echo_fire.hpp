// Echo communes started by the wrapper: the cadence gate on the Self's idle sentinel, the forced
// start of the FIRE_ECHO_COMMUNE_NOW arm, and the argument list they share.
//
// The sentinel is the empty file `.more-done` in the Psyche's flat perch folder; the Self's idle
// hook writes it (replacing an existing one) when the Self's session goes idle. Its age counts from
// the file's creation time, so a rewrite by the hook leaves it unchanged; where the file system
// keeps no creation time, from its last modification. The gate fires once the sentinel is
// ECHO_COMMUNE_WINDOW old, naming the Self's current session (its flat info.json), and removes the
// sentinel after the start it caused, so that one idle period gives one echo commune. A younger
// sentinel shortens the next inner poll to the time left (at least SHORT_PULSE_FLOOR seconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/identity.hpp"

namespace talvo {

inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
inline constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;
inline constexpr std::string_view MORE_DONE_FILE = ".more-done";

// Whole seconds, unsigned, so that a time in the future can read as the largest age.
using AgeSeconds = std::chrono::duration<std::uint64_t>;

// The sentinel of a Psyche: perch_dir(psyche_id) / ".more-done".
std::filesystem::path more_done_path(std::string_view psyche_id);

// The sentinel's age; none when its metadata cannot be read or it has neither time. A time in the
// future (the clock was set back) gives the largest age.
std::optional<AgeSeconds> sentinel_age(const std::filesystem::path& path);

struct EchoFireDecision {
    enum class Kind : std::uint8_t { Fire, SkipNoSentinel, SkipSentinelFresh };
    Kind kind = Kind::SkipNoSentinel;
    AgeSeconds remaining{0};  // SkipSentinelFresh only: the time until the sentinel reaches the window

    static EchoFireDecision fire() { return {Kind::Fire, AgeSeconds{0}}; }
    static EchoFireDecision skip_no_sentinel() { return {Kind::SkipNoSentinel, AgeSeconds{0}}; }
    static EchoFireDecision skip_sentinel_fresh(AgeSeconds remaining) { return {Kind::SkipSentinelFresh, remaining}; }
    bool operator==(const EchoFireDecision& other) const {
        return kind == other.kind && (kind != Kind::SkipSentinelFresh || remaining == other.remaining);
    }
};

// SkipNoSentinel when nothing is at the path; Fire when its age cannot be read after that or is
// at least the window; else SkipSentinelFresh with window minus age.
EchoFireDecision echo_fire_decision(const std::filesystem::path& sentinel, AgeSeconds window);

// The larger of the seconds and SHORT_PULSE_FLOOR_SECS.
std::uint64_t clamp_short_pulse(std::uint64_t secs);

// The pulse override a decision asks for: clamp_short_pulse of the time left for a fresh
// sentinel, none otherwise.
std::optional<std::uint64_t> pulse_override_for(const EchoFireDecision& decision);

enum class EchoForce : std::uint8_t { no, yes };
enum class ForwardToSelf : std::uint8_t { no, yes };

// "_echo-commune", ["--force"], ["--forward-to-self"], uuid, self id, psyche id: the options
// always before the three words.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, EchoForce force, ForwardToSelf forward);

// Starts one echo commune from the wrapper's executable, detached (its own session, null
// streams, the wrapper's environment), and does not wait for it. Logs
// "[ECHO-FIRE] spawned _echo-commune pid={} session={}" or "[ECHO-FIRE] spawn FAILED: {}";
// true when it started.
bool fire_echo_commune_inner(const WrapperIdentity& wrapper, const LogLine& log, std::string_view session_uuid,
                             EchoForce force, ForwardToSelf forward);

// The forced start of the FIRE_ECHO_COMMUNE_NOW arm: logs the "[FIRE-EC] spawning ..." line and
// starts the echo commune with "--force", past the cadence gate.
void fire_echo_commune_force(const WrapperIdentity& wrapper, const LogLine& log, std::string_view prior_session,
                             bool forward_to_self, std::string_view source);

// The cadence gate, once per loop turn. Fire: starts an echo commune for the Self's current
// session when that is uuid-shaped, then removes the sentinel; without a usable session id the
// sentinel is removed and "[ECHO-FIRE] cadence: no usable Self session id; sentinel dropped" is
// logged; a start that failed keeps the sentinel for the next turn. Gives the pulse override for
// the next inner poll (a fresh sentinel), or none.
std::optional<std::uint64_t> fire_echo_commune_if_due(const WrapperIdentity& wrapper, const LogLine& log);

}  // namespace talvo
