// Routing the Psyche's live_context.md after a turn, and the seam through which the routing runs
// its one corrective turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvo {

// Runs a resumed Psyche turn on a text: (reply or none, exit code).
class ResumeRespawnDispatcher {
public:
    virtual ~ResumeRespawnDispatcher() = default;
    virtual std::pair<std::optional<std::string>, int> resume(std::string_view prompt) = 0;
};

// Clears the re-entry flag when it goes out of scope, on every way out, unwinding included.
class ReentrancyGuardSentinel {
public:
    explicit ReentrancyGuardSentinel(bool& flag) : m_flag(flag) {}
    ~ReentrancyGuardSentinel() { m_flag = false; }
    ReentrancyGuardSentinel(const ReentrancyGuardSentinel&) = delete;
    ReentrancyGuardSentinel& operator=(const ReentrancyGuardSentinel&) = delete;

private:
    bool& m_flag;
};

struct RouteLiveCtxOutcome {
    enum class Kind {
        Routed,
        SkippedNoFile,
        SkippedNoProjectSlice,
        SkippedReentrancyGuard,
        IoError,
        Respawned,
        MalformedRetryExhausted,
    };
    Kind kind = Kind::SkippedNoFile;
    bool project_written = false;  // Routed, and the Routed inside Respawned
    bool live_written = false;
    std::string message;  // IoError

    static RouteLiveCtxOutcome routed(bool project_written, bool live_written) {
        return {Kind::Routed, project_written, live_written, {}};
    }
    static RouteLiveCtxOutcome of(Kind kind) { return {kind, false, false, {}}; }
    static RouteLiveCtxOutcome io_error(std::string message) { return {Kind::IoError, false, false, std::move(message)}; }
    bool operator==(const RouteLiveCtxOutcome&) const = default;
};

// `Routed { project_written: true, live_written: false }`, `Respawned(Routed { ... })`,
// `IoError("...")`, `SkippedNoFile`, ...
std::string debug_string(const RouteLiveCtxOutcome& outcome);

// The corrective prompt for the agent.
std::string corrective_prompt(std::string_view self_id);

}  // namespace talvo
