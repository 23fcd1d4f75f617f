/*
 * Recognises two kinds of control message and carries a dropped file from its first read to its
 * deletion. The two arms only search, parse and log, then hand the parsed fields to a dispatcher.
 * process_file_drop does the file work in a fixed order: read and check, route into the context
 * files for a commune, run the turn, then delete. A DropFile carries the resolved path and the
 * bytes through those steps, so the deletion acts on the same file the turn was built from.
 * Problems with the file become a status and a log line, and the loop goes on.
 */
#include "live/wrapper/control_arms.hpp"

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/base/text.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/context_router.hpp"
#include "common/context/stamp.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/live/control_texts.hpp"
#include "live/envelopes.hpp"
#include "live/wrapper/prompt.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {

bool handle_fire_echo_commune_arm(const FireDispatcher& dispatcher, std::string_view message) {
    // Both sides are lowered, so the case of the constant does not matter. The search covers the
    // whole message, so text ahead of the prefix does not prevent a match; whether the message is
    // well formed is left to the parser.
    if (ascii_lower(message).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos) return false;
    dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    const auto parsed = parse_fire_echo_commune_now(message);
    if (!parsed) {
        // The text may be private to the user: only its length is logged.
        dispatcher.log_line(fmt::format(
            "[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch", message.size()));
        return false;
    }
    // Logged before the dispatch, so the request is on record even when the start that follows
    // fails.
    dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                    parsed->prior_session, parsed->forward_to_self, parsed->source));
    dispatcher.dispatch_force(parsed->prior_session, parsed->forward_to_self, parsed->source);
    return true;
}

FileDropOutcome handle_file_drop_arm(const FileDropDispatcher& dispatcher, std::string_view message) {
    // Only the message is lowered, so this literal must itself stay in lower case: with a capital
    // letter in it, nothing would match.
    if (ascii_lower(message).find(R"(<event type="file_drop")") == std::string::npos) return FileDropOutcome::Miss;
    dispatcher.log_line("[FILE-DROP] received file_drop control message");
    const auto parsed = parse_file_drop_event(message);
    if (!parsed) {
        dispatcher.log_line(fmt::format(
            "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch", message.size()));
        return FileDropOutcome::Miss;
    }
    dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", parsed->kind, parsed->path));
    // The dispatcher's outcome passes through unchanged, which is how a signoff's BreakLoop
    // reaches the caller of the arm.
    return dispatcher.dispatch_drop(parsed->kind, parsed->path);
}

namespace {

namespace fs = std::filesystem;

// No bound of our own on a drop's size: the Self writes what it means to commune.
constexpr std::size_t DROP_READ_LIMIT = std::numeric_limits<std::size_t>::max() - 1;

// Only read leads to a turn. The other three each get their own log line in process_file_drop and
// end in Continue with the file left alone.
enum class DropRead { read, gone, refused, failed };

// The status starts as failed, so a return that sets nothing counts as a failure; the UTF-8 check
// in read_drop_file relies on this. The body is filled only together with read.
struct DropFile {
    DropRead status = DropRead::failed;
    fs::path resolved;
    std::string body;
    std::string error;
};

// Expects a path that is already canonical, since it compares names only. For self id "a1" and
// kind "commune", /w/.claude/a1-commune.md passes, while /w/a1-commune.md and
// /w/.claude/a1-signoff.md do not. The error_code overload makes a failed file query count as "not
// regular" instead of throwing.
bool is_own_drop_file(const fs::path& resolved, std::string_view self_id, std::string_view kind) {
    std::error_code ec;
    return resolved.filename() == fmt::format("{}-{}.md", self_id, kind) &&
           resolved.parent_path().filename() == ".claude" && fs::is_regular_file(resolved, ec);
}

DropFile read_drop_file(std::string_view self_id, std::string_view kind, std::string_view path) {
    DropFile drop;
    std::error_code ec;
    // Links are resolved before the name check, so the check judges the target: a link named
    // a1-commune.md that leads to /w/notes.txt is refused. canonical also needs the file to exist,
    // which makes this the first place where a missing file shows up.
    drop.resolved = fs::canonical(utf8_to_path(path), ec);
    if (ec) {
        drop.status = ec == std::errc::no_such_file_or_directory ? DropRead::gone : DropRead::failed;
        drop.error = ec.message();
        return drop;
    }
    if (!is_own_drop_file(drop.resolved, self_id, kind)) {
        drop.status = DropRead::refused;
        return drop;
    }
    // The resolved path had no links left in it, so a link met here would have appeared since the
    // check; FollowLinks::no asks for it not to be followed.
    auto text = read_record_file(drop.resolved, FollowLinks::no, DROP_READ_LIMIT);
    if (!text) {
        // The file can change between the check and this read, so the outcomes gone and refused
        // are possible here too. Every other reason counts as failed.
        switch (text.error().kind) {
            case ReadRefusal::missing: drop.status = DropRead::gone; break;
            case ReadRefusal::not_regular: drop.status = DropRead::refused; break;
            default: drop.status = DropRead::failed; break;
        }
        drop.error = reason_text(text.error().error);
        return drop;
    }
    if (!is_valid_utf8(*text)) {
        // The status is still the initial failed here; only the reason has to be filled in.
        drop.error = "stream did not contain valid UTF-8";
        return drop;
    }
    drop.status = DropRead::read;
    drop.body = std::move(*text);
    return drop;
}

// Writes one line for every routing and a second one when either slice had an I/O error. It
// returns nothing, so a failed route does not hold back the turn.
void log_route(const DropTurns& turns, std::string_view self_id, const RouteOutcome& routed) {
    turns.log_line(fmt::format("[FILE-DROP] route_inbound_commune_body for {} (commune-inbound; live={}, project={})",
                               self_id, debug_string(routed.live), debug_string(routed.project)));
    if (routed.live.kind == SliceWriteState::Kind::IoError || routed.project.kind == SliceWriteState::Kind::IoError)
        turns.log_line(fmt::format("[FILE-DROP] route failed for {} (commune continues): live={} project={}", self_id,
                                   debug_string(routed.live), debug_string(routed.project)));
}

// Deletes the file after its successful turn, unless it now holds something the turn never saw.
void consume(const DropTurns& turns, std::string_view kind, std::string_view path, const DropFile& drop) {
    const auto now = read_record_file(drop.resolved, FollowLinks::no, DROP_READ_LIMIT);
    // Compares whole contents, not times. If the turn was given "A" and the file now holds "B",
    // the file stays; a rewrite with identical bytes does not count as a change.
    if (now && *now != drop.body) {
        turns.log_line(fmt::format("[FILE-DROP] retained kind={} path={} (rewritten during the turn)", kind, path));
        return;
    }
    std::error_code ec;
    // remove gives false without an error when nothing was there. That case is turned into an
    // error, so the log says delete-failed instead of claiming a deletion.
    if (!fs::remove(drop.resolved, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec)
        turns.log_line(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path, ec.message()));
    else
        turns.log_line(fmt::format("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
}

}  // namespace

// Runs one drop to its end. A signoff whose file is gone, refused or unreadable returns Continue
// from the switch, so the loop ends only after a final turn has really been run.
FileDropOutcome process_file_drop(std::string_view self_id, std::string_view kind, std::string_view path,
                                  const DropTurns& turns) {
    const DropFile drop = read_drop_file(self_id, kind, path);
    switch (drop.status) {
        case DropRead::gone:
            // As a rule a second announcement of a drop already consumed: nothing to retry.
            turns.log_line(fmt::format("[FILE-DROP] dropped kind={} path={} (file gone)", kind, path));
            return FileDropOutcome::Continue;
        case DropRead::refused:
            turns.log_line(fmt::format("[FILE-DROP] refused kind={} path={} (not this agent's drop file)", kind, path));
            return FileDropOutcome::Continue;
        case DropRead::failed:
            turns.log_line(
                fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, drop.error));
            return FileDropOutcome::Continue;
        case DropRead::read:
            break;
    }

    // One time and one stamp for whichever envelope follows.
    const std::string timestamp = format_timestamp();
    const Stamp here = stamp();

    // Stays 0 for a signoff, because final_session reports no status; the signoff file therefore
    // always goes on to consume.
    int status = 0;
    if (kind == "commune") {
        {
            // Must exist before the routing call whose commit failures are read from it. The inner
            // block ends it before the resumed turn starts, which keeps the turn outside its span.
            const CommitFailuresScope commits;
            log_route(turns, self_id, route_inbound_commune_body(self_id, drop.body, SOURCE_DIRECT));
            for (const CommitFailure& failed : commits.failures())
                turns.log_line(fmt::format("[FILE-DROP] {}", commit_failure_line(failed)));
        }
        // The reply is not searched for markers: a dropped commune answers no one.
        status = turns.resume_session_with_exit(compose_commune_payload(timestamp, event_attrs(here), drop.body));
    } else if (kind == "signoff") {
        turns.final_session(compose_init_signoff_payload(self_id, timestamp, here, drop.body));
    } else {
        // Reached by a kind such as "note" whose file a1-note.md passed the name check. No turn
        // runs, and the file is kept.
        turns.log_line(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return FileDropOutcome::Continue;
    }

    if (status == 0)
        consume(turns, kind, path, drop);
    else
        turns.log_line(
            fmt::format("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind, path, status));
    // Depends on the kind alone: a signoff ends the loop even when its file was retained or could
    // not be deleted.
    return kind == "signoff" ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace talvo
