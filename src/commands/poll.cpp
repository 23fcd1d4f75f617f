#include "commands/poll.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/records/agent_id.hpp"
#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/event_lines.hpp"
#include "common/records/exec_handoff.hpp"
#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/spool.hpp"
#include "common/base/time_texts.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "commands/alarms.hpp"
#include "commands/perch_setup.hpp"

namespace talvo {
namespace {

// How many spooled rows a listening poll claims at once: a few, and more while a backlog keeps
// filling every batch (each batch costs two write transactions).
constexpr std::size_t CLAIM_BATCH = 16;
constexpr std::size_t CLAIM_BATCH_BACKLOG = 256;

class PollLoop {
public:
    explicit PollLoop(const PollOptions& o)
        : m_o(o), m_psyche(o.psyche ? PsycheMode::on : PsycheMode::off), m_turn_holder(turn_holder(o)) {}

    int run(Listener& listener);

private:
    // Prints one delivery; returns false when standard output can no longer be written.
    bool print(const Message& d, bool& printed_any);
    bool drain_spool(bool& printed_any);
    void announce_drops();
    void pulse_line();

    const PollOptions& m_o;
    PsycheMode m_psyche;
    AlarmCache m_alarms;
    std::filesystem::path m_alarm_path;
    std::filesystem::path m_root;
    EmittedDrops m_emitted;
    std::vector<std::int64_t> m_unmarked;
    std::set<std::string> m_drop_failures;
    // The wrapper that takes the printed rows over, when this is its inner poll.
    std::optional<Pid> m_turn_holder;

    static std::optional<Pid> turn_holder(const PollOptions& o) {
        if (!o.psyche) return std::nullopt;
        const auto named = env_var(TURN_HOLDER_ENV.data());
        // Only the process that started this poll: a value inherited further down names no one here.
        const Pid parent = parent_process_id();
        if (!named || parent <= 1 || *named != std::to_string(parent)) return std::nullopt;
        return parent;
    }
};

bool PollLoop::print(const Message& d, bool& printed_any) {
    const auto lines = emit_event_line(m_o.id, d.from, d.body, m_psyche);
    if (!lines) return false;
    if (*lines > 0) printed_any = true;
    return true;
}

bool PollLoop::drain_spool(bool& printed_any) {
    // Rows printed earlier whose mark failed: marked first, so that they are not shown again.
    if (!m_unmarked.empty() && mark_delivered(m_o.id, m_unmarked, m_root)) m_unmarked.clear();
    // Each batch is claimed, printed, then what was printed is marked delivered in one go; a claim
    // holds at most a few rows, so that a reader who stops reading holds back little from the
    // session's other readers, and a poll that dies part way shows those few again (at least
    // once). A one-shot run claims one row at a time and never takes more than it prints.
    ClaimFilter filter{.deferred = DeferredRows::include, .from = std::nullopt, .limit = m_o.once ? 1 : CLAIM_BATCH};
    for (;;) {
        auto claimed = claim_pending(m_o.id, m_root, filter);
        if (claimed.error)
            print_err_line(fmt::format("[DRAIN] spool read failed for {}: {}", m_o.id, claimed.error->message));
        const auto& rows = claimed.rows;
        std::vector<std::int64_t> printed;
        // A printed row whose mark fails stays claimed by this process and is marked on the next turn.
        // Under a wrapper the printed rows go to it still claimed; should that fail, they stay this
        // process's claims, which end with it, and are shown again (at least once).
        const auto settle = [&](std::size_t first_unprinted) {
            if (m_turn_holder) {
                if (auto handed = hand_claims_to(m_o.id, printed, *m_turn_holder, m_root); !handed)
                    print_err_line(fmt::format("[DRAIN] handing rows to {} failed for {}: {}", *m_turn_holder, m_o.id,
                                               handed.error().message));
            } else if (!mark_delivered(m_o.id, printed, m_root)) {
                m_unmarked.insert(m_unmarked.end(), printed.begin(), printed.end());
            }
            std::vector<std::int64_t> rest;
            for (std::size_t k = first_unprinted; k < rows.size(); ++k) rest.push_back(rows[k].id);
            (void)release_claims(m_o.id, rest, m_root);
        };
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (stop_requested() || !print(Message{rows[i].from_id, rows[i].body}, printed_any)) {
                // Stopped, or nobody reads us any more: what was not shown stays pending.
                settle(i);
                return stop_requested();
            }
            printed.push_back(rows[i].id);
            if (m_o.once && printed_any) {
                settle(i + 1);
                return true;
            }
        }
        settle(rows.size());
        if (claimed.error || rows.size() < *filter.limit) return true;
        if (!m_o.once) filter.limit = std::min(*filter.limit * 2, CLAIM_BATCH_BACKLOG);
    }
}

void PollLoop::announce_drops() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const std::string psyche_id = m_o.id + "-psyche";
    for (const auto& drop : dedupe_drops(m_emitted, scan_drop_files(cwd, m_o.id))) {
        if (auto delivered = deliver_body(psyche_id, m_o.id, compose_file_drop_event(drop.kind, drop.path, m_o.id));
            !delivered) {
            // Announced again on the next turn; said once per failing drop.
            m_emitted.erase(drop.path);
            if (m_drop_failures.insert(drop.path).second)
                print_err_line(fmt::format("[DROP-ERROR] announcing {} to {} failed: {}", drop.path, psyche_id,
                                           delivered.error().message));
        } else {
            m_drop_failures.erase(drop.path);
        }
    }
}

int PollLoop::run(Listener& listener) {
    m_root = talvery_dir();
    m_alarm_path = alarm_file_path(m_o.id);
    std::optional<std::chrono::seconds> pulse_after;
    if (m_o.pulse_interval_secs)
        pulse_after = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*m_o.pulse_interval_secs, 1ULL << 40)));
    auto quiet_since = std::chrono::steady_clock::now();
    while (!stop_requested()) {
        bool printed_any = false;
        refresh_alarm_cache(m_alarms, m_alarm_path);
        drain_due_into_cache(m_alarms, m_o.id, m_alarm_path);
        if (!drain_spool(printed_any)) return 1;
        if (m_o.live) announce_drops();
        if (printed_any) {
            if (m_o.once) return 0;
            quiet_since = std::chrono::steady_clock::now();
        }
        auto deadline = compute_loop_deadline(m_o.timeout_ms, next_pulse_epoch(m_alarms.entries));
        if (pulse_after) {
            const auto pulse_at = quiet_since + *pulse_after;
            if (std::chrono::steady_clock::now() >= pulse_at) {
                pulse_line();
                return 0;
            }
            deadline = std::min(deadline, pulse_at);
        }
        if (auto pushed = listener.blocking_until(deadline)) {
            if (m_turn_holder) {
                // Stored before the sender hears that it arrived; the next drain prints it and hands
                // it to the wrapper like any spooled row. Unstored, the reset leaves it with its sender.
                const Message& message = pushed->message();
                if (spool_message(m_o.id, message.from, message.body, m_root)) (void)pushed->confirm();
                continue;
            }
            printed_any = false;
            // Unconfirmed, the message stays with its sender, which spools it.
            if (!print(pushed->message(), printed_any)) return 1;
            // A sender that gave up meanwhile has spooled its copy as well; the line is out all the
            // same, so there is nothing to undo.
            (void)pushed->confirm();
            if (printed_any) {
                if (m_o.once) return 0;
                quiet_since = std::chrono::steady_clock::now();
            }
        }
    }
    return 0;
}

void PollLoop::pulse_line() {
    (void)write_standard_output(fmt::format("PULSE_TRIGGER ({})\n", now_iso_utc()));
}

}  // namespace



std::vector<Drop> scan_drop_files(const std::filesystem::path& dir, std::string_view agent_id) {
    std::vector<Drop> drops;
    for (const char* kind : {"commune", "signoff"}) {
        const auto path = dir / ".claude" / fmt::format("{}-{}.md", agent_id, kind);
        const auto identity = file_identity(path);
        if (!identity) continue;
        std::error_code ec;
        auto canonical = std::filesystem::canonical(path, ec);
        drops.push_back({kind, to_forward_slash(ec ? path : canonical), *identity});
    }
    return drops;
}

std::vector<Drop> dedupe_drops(EmittedDrops& emitted, const std::vector<Drop>& drops) {
    std::erase_if(emitted, [&](const auto& entry) {
        return std::ranges::none_of(drops, [&](const Drop& d) { return d.path == entry.first; });
    });
    std::vector<Drop> fresh;
    for (const auto& d : drops) {
        const auto [at, added] = emitted.try_emplace(d.path, d.identity);
        if (!added && at->second == d.identity) continue;
        at->second = d.identity;
        fresh.push_back(d);
    }
    return fresh;
}

std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t base_ms, std::optional<std::int64_t> next_alarm) {
    const auto now = std::chrono::steady_clock::now();
    // Bound the base so that the sum stays inside the clock's range.
    const auto base = now + std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(base_ms, 1ULL << 40)));
    if (!next_alarm) return base;
    const std::int64_t wait = std::max<std::int64_t>(0, std::min<std::int64_t>(*next_alarm - now_secs(), 1LL << 30));
    return std::min(base, now + std::chrono::seconds(wait));
}

int run_poll(const PollOptions& o) {
    if (!accept_perch_id(o.id)) return 1;
    ignore_sigpipe();
    if (env_var(UNDER_WRAPPER_ENV.data()) == "1" && handoff_available()) {
        // The wrapper performs the hand-off itself; nothing of this perch changes.
        print_err_line(fmt::format("HANDOFF_DEFER:{}", o.id));
        return HANDOFF_DEFER_EXIT_CODE;
    }
    // Held before the record names this process: a stop that finds it named ends it, even while
    // its bind still waits (for the registry, say).
    HolderLock early_lock;
    if (o.setup) {
        auto held = Listener::hold_lock(o.id);
        if (held) {
            early_lock = std::move(*held);
        } else if (held.error().message.starts_with(STOPPED_BEFORE_START_PREFIX)) {
            // A stop of the perch began after this process did: its record is not ours to write.
            print_err_line(held.error().message);
            return 1;
        }
    }
    if (o.setup) {
        PerchRegistration reg;
        reg.id = o.id;
        reg.mode = o.mode;
        reg.pid = PidValue::number(static_cast<std::uint32_t>(current_pid()));
        reg.session_id = session_id_or_default(o.session_id);
        reg.state = o.live ? PerchState::Live : o.psyche ? PerchState::Psyche : PerchState::Listener;
        std::error_code ec;
        if (o.live) reg.cwd = path_to_utf8(std::filesystem::current_path(ec));
        if (auto registered = register_perch(reg); !registered) {
            print_err_line(fmt::format("{}perch {}: {}", SETUP_FAILED_PREFIX, o.id, registered.error().message));
            return 1;
        }
    }
    auto listener = Listener::bind(o.id, std::chrono::milliseconds(std::min<std::uint64_t>(o.timeout_ms, 1ULL << 31)),
                                   std::move(early_lock));
    if (!listener) {
        print_err_line(listener.error().message);
        return 1;
    }
    // The perch is left behind as well as it can be on every way out, an exception included; the
    // exit code is the loop's.
    const auto close_listener = [&] {
        if (auto closed = listener->close(); !closed)
            print_err_line(fmt::format("WARNING: closing the listener of {}: {}", o.id, closed.error().message));
    };
    int code = 1;
    try {
        // The orphan warning's own command (a live listen poll of a perch already registered) names
        // itself in the record, so the resume step sees a running listener; the close writes "BUSY".
        if (o.live && !o.setup && o.mode == "listen") record_listening_pid(o.id);
        catch_stop_signals();
        talvo_status("\u2713", fmt::format("READY:{} listening on 127.0.0.1:{}", o.id, listener->port()));
        PollLoop loop(o);
        code = loop.run(*listener);
    } catch (...) {
        close_listener();
        throw;
    }
    close_listener();
    return code;
}

}  // namespace talvo
