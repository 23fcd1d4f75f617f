#include "commands/send.hpp"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "common/records/agent_id.hpp"
#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/base/env_number.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/event_lines.hpp"
#include "common/fabric/listener.hpp"
#include "common/records/paths.hpp"
#include "common/fabric/registry.hpp"
#include "common/fabric/spool.hpp"
#include "common/base/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "commands/perch_setup.hpp"
#include "commands/session_perch.hpp"

namespace talvo {
namespace {

constexpr std::int64_t DEFAULT_RING_TIMEOUT_SECS = 120;
// Far beyond any wait, and small enough that the deadline on the steady clock cannot overflow.
constexpr std::int64_t MAX_RING_TIMEOUT_SECS = 1'000'000'000;

std::optional<std::string> read_body_from_stdin() {
    auto input = read_standard_input();
    if (!input) {
        print_err_line(fmt::format("{}{}; nothing was sent", STDIN_READ_FAILED_PREFIX, input.error().message));
        return std::nullopt;
    }
    const std::string body = strip_trailing_line_ends(std::move(*input));
    if (body.empty()) {
        print_err_line(fmt::format("{}no message body on standard input; nothing was sent", EMPTY_BODY_PREFIX));
        return std::nullopt;
    }
    if (!is_valid_utf8(body)) {
        print_err_line(fmt::format("{}the message body on standard input is not valid UTF-8; nothing was sent",
                                   INVALID_BODY_PREFIX));
        return std::nullopt;
    }
    return body;
}

// The sender to record: the one given, else the caller's own perch, else none. A given empty
// text means "no sender".
std::optional<std::string> settle_sender(const std::optional<std::string>& given) {
    if (given) {
        if (given->empty()) return std::string();
        if (!accept_perch_id(*given)) return std::nullopt;
        return *given;
    }
    return find_own_perch().value_or(std::string());
}

// A message that could be neither pushed nor stored: the caller's failure, never "SENT".
int spool_failed(std::string_view target, const Error& error) {
    print_err_line(fmt::format("{}{}: {}", SPOOL_FAILED_PREFIX, target, error.message));
    return 1;
}

// A positive whole number of seconds, at most MAX_RING_TIMEOUT_SECS ("+5" is 5); anything else
// leaves the default.
std::int64_t ring_timeout_secs() {
    return env_number("TALVO_RING_TIMEOUT_SECS", DEFAULT_RING_TIMEOUT_SECS, {1, MAX_RING_TIMEOUT_SECS}, Sign::allowed,
                      OutOfRange::fallback);
}

// Ends a ring's hold on the perch's registry row: the row that a living process held before the
// ring is put back, else the ring's own row goes. A row that someone else wrote meanwhile stays.
void give_back_row(const std::string& id, const std::optional<RegistryRow>& held, const std::filesystem::path& root) {
    const std::int64_t self = current_pid();
    if (held && held->pid != self && is_process_alive(held->pid)) {
        if (auto restored = restore_row(id, *held, self, root); restored) return;
    }
    (void)unregister_agent(id, self, root);
}

// Sends, then waits on the perch for the first message from the target and prints it. Pushes from
// anyone else are left unconfirmed, so their senders spool them for the perch's own listener. A
// stop signal ends the wait (status 1) like the time-out, so that the caller gives the row back.
int wait_for_ring_reply(Listener& listener, const std::string& target, const std::string& me, const std::string& body,
                        const std::filesystem::path& root) {
    if (auto delivered = deliver_body(target, me, body); !delivered) return spool_failed(target, delivered.error());
    talvo_status("\u2713", fmt::format("RING:{} waiting for a reply on {}", target, me));

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(ring_timeout_secs());
    const ClaimFilter from_target{.deferred = DeferredRows::include, .from = target, .limit = 1};
    while (std::chrono::steady_clock::now() < give_up) {
        if (stop_requested()) return 1;
        auto claimed = claim_pending(me, root, from_target);
        if (!claimed.rows.empty()) {
            const auto& row = claimed.rows.front();
            // The row is delivered only once its line is out; otherwise it waits for the next reader.
            if (!emit_event_line(me, row.from_id, row.body, PsycheMode::off)) {
                (void)release_claims(me, {row.id}, root);
                return 1;
            }
            (void)mark_delivered(me, {row.id}, root);
            return 0;
        }
        const auto slice = std::min(give_up, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
        auto pushed = listener.blocking_until(slice);
        if (!pushed) continue;
        const Message& reply = pushed->message();
        if (reply.from != target) continue;
        // Unconfirmed, the reply stays with its sender, which spools it.
        if (!emit_event_line(me, reply.from, reply.body, PsycheMode::off)) return 1;
        (void)pushed->confirm();
        return 0;
    }
    print_err_line(
        fmt::format("{}no message from {} reached {} within {}s", NO_REPLY_PREFIX, target, me, ring_timeout_secs()));
    return 1;
}

}  // namespace

int run_setup(const std::string& id, const std::string& mode) {
    if (!accept_perch_id(id)) return 1;
    PerchRegistration reg;
    reg.id = id;
    reg.mode = mode;
    // No process listens for a perch made by `setup`, and the caller (the host session or its
    // shell) is no process a stop may end: the perch is online through its `ready` marker.
    reg.pid = PidValue::busy();
    reg.session_id = session_id_or_default(std::nullopt);
    if (auto registered = register_perch(reg); !registered) {
        print_err_line(fmt::format("{}perch {}: {}", SETUP_FAILED_PREFIX, id, registered.error().message));
        return 1;
    }
    talvo_status("\u2713", fmt::format("REGISTERED:{} ({})", id, mode));
    return 0;
}

int run_send(const SendOptions& o) {
    if (!accept_perch_id(o.target)) return 1;
    const auto sender = settle_sender(o.reply_to ? o.reply_to : o.from);
    if (!sender) return 1;
    const auto body = read_body_from_stdin();
    if (!body) return 1;
    if (o.deferred) {
        if (auto spooled = spool_message_deferred(o.target, *sender, *body, talvery_dir()); !spooled)
            return spool_failed(o.target, spooled.error());
        talvo_status("\u2713", fmt::format("DEFERRED:{}", o.target));
        return 0;
    }
    if (auto delivered = deliver_body(o.target, *sender, *body); !delivered)
        return spool_failed(o.target, delivered.error());
    talvo_status("\u2713", fmt::format("SENT:{}", o.target));
    return 0;
}

int run_reply(const std::string& sender, const std::optional<std::string>& my_id) {
    return run_send(SendOptions{.target = sender, .from = my_id, .reply_to = std::nullopt, .deferred = false});
}

int run_ring(const std::string& target, const std::optional<std::string>& from) {
    if (!accept_perch_id(target)) return 1;
    const auto me = settle_sender(from);
    if (!me) return 1;
    if (me->empty()) {
        print_err_line(
            fmt::format("{}ring needs your own perch id to wait on: pass FROM or run it inside a registered session",
                        NO_PERCH_PREFIX));
        return 1;
    }
    const auto body = read_body_from_stdin();
    if (!body) return 1;
    ignore_sigpipe();
    // From here on the ring holds the perch's registry row: a stop signal must end the wait
    // through the path that gives the row back, not end the process where it stands.
    catch_stop_signals();
    const auto root = talvery_dir();
    // The perch's own listener (its poll) may hold the row; it gets it back when the ring ends.
    const auto held = lookup_row(*me, root);
    // Listen before sending, so that a quick reply cannot miss us.
    auto listener = Listener::bind(*me, std::nullopt);
    if (!listener) {
        print_err_line(listener.error().message);
        return 1;
    }
    // Our perch record belongs to the session, not to this short wait: leave it as it is, and put
    // the registry back as it was once the wait is over.
    listener->keep_perch_state();
    // With the perch state kept, the close only stops taking connections; the ring's answer does
    // not depend on it.
    const auto close_listener = [&] {
        if (auto closed = listener->close(); !closed)
            print_err_line(fmt::format("WARNING: closing the listener of {}: {}", *me, closed.error().message));
    };
    int status = 1;
    try {
        status = wait_for_ring_reply(*listener, target, *me, *body, root);
    } catch (...) {
        give_back_row(*me, held, root);
        close_listener();
        throw;
    }
    give_back_row(*me, held, root);
    close_listener();
    return status;
}

}  // namespace talvo
