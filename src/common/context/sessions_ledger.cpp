/*
 * Maintains each agent's session ledger as JSON lines, with git as the archive. An append reads
 * the rows, updates or adds one, and replaces the file; a seal commits the file as it stands and
 * then empties it. Both check the id, make sure the worktree exists and hold the ledger lock from
 * the read to the last write. A seal also needs the worktree's lock and takes it before the
 * ledger's; the reverse order could deadlock with another holder of both.
 */
#include "common/context/sessions_ledger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/base/atomic_write.hpp"
#include "common/base/json.hpp"
#include "common/base/text.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LEDGER_FILE = "sessions.log";
constexpr std::array<std::string_view, 4> TRIGGERS = {"boot", "pulse", "commune", "signoff"};
constexpr std::array<std::string_view, 3> FIELDS = {"ts", "session_uuid", "trigger"};

// A ledger holds a few rows per session between two seals; this bound only keeps a damaged or
// foreign file from being read whole into memory.
constexpr std::size_t LEDGER_READ_LIMIT = std::size_t{16} << 20;

// Reads one line in either form into the same three slots. The trigger's value is not checked
// here, so a row with an unknown trigger survives the next rewrite.
std::optional<SessionEntry> read_row(std::string_view piece) {
    const auto value = parse_json_strict(piece);
    if (!value) return std::nullopt;
    std::array<std::string, 3> fields;
    if (value->is_object()) {
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            const auto it = value->find(FIELDS[i]);
            if (it == value->end() || !it->is_string()) return std::nullopt;
            fields[i] = it->get<std::string>();
        }
    } else if (value->is_array() && value->size() == FIELDS.size()) {
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            if (!(*value)[i].is_string()) return std::nullopt;
            fields[i] = (*value)[i].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    // The slots follow FIELDS, which has to keep the order of SessionEntry's members; swapping two
    // names there would silently swap the values.
    return SessionEntry{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// The lock is handed to the caller, who keeps it in a local variable until the file has been
// replaced.
ContextResult<FileLock> lock_ledger(std::string_view agent_id) {
    auto lock = FileLock::acquire(sessions_lock_path(agent_id), SESSIONS_LOCK_WAIT);
    if (!lock) return std::unexpected(ContextError::io(lock.error()));
    return std::move(*lock);
}

// Accepts any byte, unlike std::isspace, which is undefined for negative char values; a ledger
// that is not text can hold such bytes.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string debug_string(const SessionEntry& entry) {
    return fmt::format("SessionEntry {{ ts: {}, session_uuid: {}, trigger: {} }}", debug_quoted(entry.ts),
                       debug_quoted(entry.session_uuid), debug_quoted(entry.trigger));
}

fs::path sessions_log_path(std::string_view agent_id) { return agent_worktree_path(agent_id) / LEDGER_FILE; }

fs::path sessions_lock_path(std::string_view agent_id) {
    return tracked_root() / "agents" / fmt::format(".{}.sessions.lock", agent_id);
}

bool validate_trigger(std::string_view trigger) {
    return std::find(TRIGGERS.begin(), TRIGGERS.end(), trigger) != TRIGGERS.end();
}

std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger) {
    Json row = Json::object();
    row["ts"] = std::string(ts);
    row["session_uuid"] = std::string(session_uuid);
    row["trigger"] = std::string(trigger);
    return dump_compact(row) + "\n";
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
    std::vector<SessionEntry> rows;
    std::size_t start = 0;
    // The bound includes the text's size, giving an empty last piece that is skipped: for "a\n"
    // the starts are 0 and 2, then 3 ends the loop. A last line without a line feed is still read,
    // because min turns "not found" into the end of the text.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty())
            if (auto row = read_row(piece)) rows.push_back(std::move(*row));
        start = end + 1;
    }
    return rows;
}

ContextResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger) {
    if (!validate_id_chars(agent_id)) return std::unexpected(ContextError::invalid_id(agent_id));
    if (!validate_trigger(trigger)) return std::unexpected(ContextError::invalid_trigger(trigger));
    // Worktree creation comes before the ledger lock, so whatever it does is not done while other
    // writers of the ledger wait.
    if (auto worktree = ensure_agent_worktree(agent_id); !worktree) return std::unexpected(worktree.error());

    // The lock spans the read and the replacement. Otherwise two appends could start from the same
    // rows and the later one would drop the earlier one's row.
    auto lock = lock_ledger(agent_id);
    if (!lock) return std::unexpected(lock.error());

    const fs::path path = sessions_log_path(agent_id);
    std::string text;
    // A missing ledger is an empty one, and this append creates it. Any other refusal, an
    // oversized file included, ends the call, since rewriting from no rows would erase the ledger.
    if (auto read = read_record_file(path, FollowLinks::no, LEDGER_READ_LIMIT)) {
        text = std::move(*read);
    } else if (read.error().kind != ReadRefusal::missing) {
        return std::unexpected(ContextError::io(read.error().error));
    }
    // Rewriting a ledger that is not text would lose its rows; it waits for the seal instead.
    if (!is_valid_utf8(text))
        return std::unexpected(ContextError{ContextError::Kind::Io, fmt::format("{}: not UTF-8 text", path_to_utf8(path))});

    std::vector<SessionEntry> rows = parse_session_lines(text);
    // The time is taken once the lock is held, so a long wait does not put an outdated time in the
    // row.
    std::string now = now_iso_utc();
    // With rows (A, boot) and (A, pulse), appending (A, pulse) only renews the second row's time,
    // while (A, signoff) adds a third row.
    const auto same = std::find_if(rows.begin(), rows.end(), [&](const SessionEntry& row) {
        return row.session_uuid == session_uuid && row.trigger == trigger;
    });
    if (same != rows.end()) same->ts = std::move(now);
    else rows.push_back(SessionEntry{std::move(now), std::string(session_uuid), std::string(trigger)});

    std::string out;
    // All rows are composed anew, so a row read from the array form is written back as an object.
    for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
    if (auto written = atomic_write_string(path, out); !written)
        return std::unexpected(ContextError::io(written.error()));
    return {};
}

ContextResult<void> seal_and_rotate(std::string_view agent_id, std::uint32_t generation) {
    if (!validate_id_chars(agent_id)) return std::unexpected(ContextError::invalid_id(agent_id));
    if (auto worktree = ensure_agent_worktree(agent_id); !worktree) return std::unexpected(worktree.error());

    // The commit takes the worktree's lock: taken first, as every holder of both takes them.
    auto context_lock = ContextLock::take_agent(agent_id);
    if (!context_lock) return std::unexpected(context_lock.error());
    // Held through the commit and the emptying, so no append can land between them and be wiped
    // without having been committed.
    auto lock = lock_ledger(agent_id);
    if (!lock) return std::unexpected(lock.error());

    const fs::path path = sessions_log_path(agent_id);
    auto read = read_record_file(path, FollowLinks::no, LEDGER_READ_LIMIT);
    if (!read) {
        // A ledger too large to read is certainly not blank: it is sealed like any other.
        if (read.error().kind != ReadRefusal::too_large) return {};
    } else if (std::all_of(read->begin(), read->end(), is_ascii_space)) {
        return {};
    }

    // The commit comes first so that a failure leaves the rows in the file. If the emptying fails
    // instead, the rows are in git and also still in the file, where the next seal finds them
    // again.
    if (auto committed = commit_agent_payload(agent_id, {std::string(LEDGER_FILE)},
                                              fmt::format("sessions: {} seal gen {}", agent_id, generation));
        !committed)
        return std::unexpected(committed.error());
    // No commit follows the emptying, so the sealed version stays the one last committed here.
    if (auto emptied = atomic_write_string(path, ""); !emptied) return std::unexpected(ContextError::io(emptied.error()));
    return {};
}

}  // namespace talvo
