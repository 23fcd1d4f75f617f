// Orphan detection: a Self that vanished without signing off.
//
// Liveness of the Self, the same test at both checks: gone without the `ready` marker of its flat
// perch; else alive exactly while the process of info.json's `parent_pid` lives (the Self's host
// session, which stays while its listening poll restarts), else while a numeric `pid` lives; a
// missing or unreadable info.json, or a `pid` given as text ("BUSY"), counts as alive.
//
// check_orphan, in this order: the liveness test (alive: false at once); an echo commune of the
// Self's last session, waited for without a time-out; the grace period; the test again (back:
// false); an INIT_SIGNOFF envelope to the Psyche when its nested perch is ready; true.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live/wrapper/identity.hpp"

namespace talvo {

inline constexpr std::chrono::seconds ORPHAN_GRACE{5};

// The liveness test above, read afresh from the Self's flat perch.
bool self_is_alive(std::string_view self_id);

// The `session_id` of the Self's flat info.json when it is not empty; none when the file is
// missing, unreadable or does not parse. Logs nothing.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

// "_echo-commune", "--force", uuid, self id, psyche id: the first two fixed, so that no uuid can
// stand where an option is read.
std::vector<std::string> build_orphan_fire_args(std::string_view uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// What the waited-for echo commune gave: its exit status (-1 when a signal ended it) and the byte
// counts of its two streams, or the error of its start. The output itself is never kept.
struct DispatchOutcome {
    struct Captured {
        int exit_code = -1;
        std::uint64_t stdout_bytes = 0;
        std::uint64_t stderr_bytes = 0;
    };
    struct SpawnFailed {
        std::string error;
    };
    std::variant<Captured, SpawnFailed> value;
};

// Runs the executable with the arguments (after argv[0]), capturing both streams, inheriting the
// wrapper's environment, on its own as a detached child starts (ChildGroup::own), and waits for it
// without a time-out.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The verdict check_orphan gives: the still-gone result unchanged.
inline bool classify_orphan_return(bool still_gone) { return still_gone; }

// The whole check; true when the Self is confirmed gone and the loop must end.
bool check_orphan(const WrapperIdentity& wrapper, const LogLine& log,
                  std::chrono::milliseconds grace = ORPHAN_GRACE);

}  // namespace talvo
