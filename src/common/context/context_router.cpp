/*
 * Routes the live and project slices of a payload into their files under the tracked store and
 * commits them. The guarded route puts a marker line with source and time on each file; for a
 * while after a "direct" write, an "llm" write to the same slot is held back. Since the live file
 * can also be overwritten outside the router, the last direct live write is kept as a copy beside
 * the worktree, judged in place of the file's marker and put back when it wins. File reads, guard
 * decisions, writes and commits happen under the agent's or project's ContextLock. The plain route
 * skips guard and marker.
 */
#include "common/context/context_router.hpp"

#include <fmt/format.h>

#include <functional>
#include <vector>

#include "common/base/atomic_write.hpp"
#include "common/base/clock.hpp"
#include "common/base/console.hpp"
#include "common/base/text.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/project_names.hpp"
#include "common/context/tracked.hpp"
#include "common/context/tracked_commit.hpp"
#include "common/fabric/envelope.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LIVE_FILE = "live_context.md";

// The names are part of the debug text, so renaming one changes that output. The return after the
// switch serves only a value outside the enum.
std::string_view kind_name(SliceWriteState::Kind kind) {
    switch (kind) {
        case SliceWriteState::Kind::Written: return "Written";
        case SliceWriteState::Kind::SkippedNoSlice: return "SkippedNoSlice";
        case SliceWriteState::Kind::SkippedNoProjectName: return "SkippedNoProjectName";
        case SliceWriteState::Kind::IoError: return "IoError";
    }
    return "IoError";
}

std::string_view first_line(std::string_view text) {
    // Without a line feed find gives npos, and substr then yields the whole text. A carriage
    // return before the line feed stays in the line, so parse_marker_attrs refuses a marker that
    // ends in one.
    return text.substr(0, text.find('\n'));
}

// The text after its first line and that line's line feed (nothing when it has no line feed).
std::string_view after_first_line(std::string_view text) {
    const auto lf = text.find('\n');
    return lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
}

// Borrows the wording of ContextError, so both routers refuse a bad id with the same text.
std::string invalid_id_text(std::string_view agent_id) {
    return ContextError::invalid_id(agent_id).message();
}

// The slot file replaced whole by the slice under a fresh marker for `source`; the text written.
Result<std::string> write_marked(const fs::path& path, std::string_view slice, std::string_view source) {
    // The text is handed back because its marker holds the moment of writing: building it a second
    // time for the kept copy could give another routed_at, and keep_live_file_as_direct_copy
    // compares the two as strings.
    std::string content = prepend_precedence_marker(slice, source);
    if (auto written = atomic_write_string(path, content); !written) return std::unexpected(written.error());
    return content;
}

SliceWriteState write_failed(const fs::path& path, const Error& error) {
    return SliceWriteState::io_error(fmt::format("write {}: {}", path_to_utf8(path), reason_text(error)));
}

// The text with `marker` (a whole line, or nothing) in the place of its precedence marker line,
// where parse_precedence_marker looks for it: after a front matter, else at the head.
std::string with_marker_line(std::string_view text, std::string_view marker) {
    // The front matter has to stay the first thing in the file, so the marker goes between it and
    // the body. An old marker line there is dropped first, which keeps repeated writes from
    // stacking markers. Only one line is removed, and a marker without a line feed takes the rest
    // of the text with it.
    std::string_view head;
    std::string_view rest = text;
    if (const auto body = front_matter_end(text)) {
        head = text.substr(0, *body);
        rest = text.substr(*body);
    }
    if (rest.starts_with(PRECEDENCE_MARKER_PREFIX)) rest = after_first_line(rest);
    std::string out;
    out.reserve(head.size() + marker.size() + rest.size());
    out.append(head).append(marker).append(rest);
    return out;
}

// An empty marker turns the replacement into a removal; a text that has no marker line comes back
// unchanged.
std::string without_marker_line(std::string_view text) {
    return with_marker_line(text, {});
}

// Whether the live file still holds the words of the kept copy, as they stand there, whatever
// was written around them (a line added by hand, the Psyche's own additions): only a write that
// replaced them took them away.
bool holds_direct_words(std::string_view content, std::string_view copy) {
    // Marker lines are left out on both sides because a rewrite may have changed or dropped the
    // file's marker while the words stayed. The rest of the copy, front matter included, must
    // appear as one unbroken run: text added before or after it is fine, a line inserted in the
    // middle counts as replaced.
    return without_marker_line(content).find(without_marker_line(copy)) != std::string::npos;
}

// The agent's last direct live write, when it and not the file's own marker is what an "llm" write
// is judged by: the file no longer holds its words (the Psyche wrote the file itself) and carries
// no later "direct" marker of its own.
struct DirectCopy {
    // The whole kept text, marker line included, so that putting it back restores the original
    // routed_at and does not start a new window.
    std::string content;
    PrecedenceMarker marker;
};
// Nothing is returned when there is no readable copy, when its words are still in the file, or
// when its marker is not a "direct" one; the guarded writer then goes by the file's own marker.
std::optional<DirectCopy> direct_copy_to_judge(std::string_view agent_id, std::string_view content) {
    auto copy = read_own_file(direct_live_copy_path(agent_id));
    if (!copy || holds_direct_words(content, *copy)) return std::nullopt;
    auto marker = parse_precedence_marker(*copy);
    if (!marker || marker->source != SOURCE_DIRECT) return std::nullopt;
    // A direct write whose copy could not be stored leaves an older copy behind, and this keeps
    // that copy from displacing the newer file. With the file at 12:00:05 and the copy at 12:00:00
    // the file's marker counts; at equal times the copy is still judged. A copy time that does not
    // parse loses to a file time that does.
    if (const auto own = parse_precedence_marker(content); own && own->source == SOURCE_DIRECT) {
        const auto own_at = parse_rfc3339(own->routed_at);
        const auto copy_at = parse_rfc3339(marker->routed_at);
        if (own_at && (!copy_at || *own_at > *copy_at)) return std::nullopt;
    }
    return DirectCopy{std::move(*copy), std::move(*marker)};
}

// Writes `content` as the kept copy of the agent's last direct live write; a copy that cannot be
// written is said on standard error.
bool write_direct_live_copy(std::string_view agent_id, std::string_view content) {
    // Replaced atomically, so a failed write does not leave a half-written copy to be put back
    // later.
    if (auto kept = atomic_write_string(direct_live_copy_path(agent_id), content); !kept) {
        print_err_line(fmt::format("[ROUTE-GUARD] cannot keep the copy of the direct live slice of {}: {}", agent_id,
                                   reason_text(kept.error())));
        return false;
    }
    return true;
}

// Puts the direct write back over what the Psyche wrote, and commits it (usually nothing to
// commit: the direct route committed the same text).
void restore_direct_copy(std::string_view agent_id, const fs::path& path, const DirectCopy& copy,
                         std::string_view kind) {
    // The caller must hold the agent's ContextLock, since the write and the commit belong to one
    // step with the read that led here. As in the routers, note_uncommitted comes before the file
    // is replaced.
    note_uncommitted(path.parent_path(), {std::string(LIVE_FILE)});
    if (auto written = atomic_write_string(path, copy.content); !written) {
        print_err_line(fmt::format("[ROUTE-GUARD] cannot put the direct live slice of {} back: {}", agent_id,
                                   reason_text(written.error())));
        // The text already in the live file stays, and nothing is committed for it here.
        return;
    }
    print_err_line(
        fmt::format("[ROUTE-GUARD] kept the direct live slice of {} (routed_at={}) over the Psyche's own "
                    "write of live_context.md",
                    agent_id, copy.marker.routed_at));
    (void)commit_agent_payload(agent_id, {std::string(LIVE_FILE)},
                               compose_commit_subject(kind, agent_id, "live_context", "direct slice kept"));
}

// The live slot under the guard. Besides the file's own marker, an "llm" write is judged by the
// copy of the last direct write (direct_copy_to_judge), and one held back by it puts that copy
// back. A direct write leaves its copy for that.
SliceWriteState write_live_slot(std::string_view agent_id, const fs::path& path, std::string_view slice,
                                std::string_view source, std::string_view kind) {
    // An "llm" write is the only one that can be held back. The file is read before anything is
    // written, because the choice between the kept copy and the file's own marker depends on its
    // present words.
    if (source == SOURCE_LLM) {
        const std::string content = read_own_file(path).value_or(std::string());
        if (const auto copy = direct_copy_to_judge(agent_id, content)) {
            const RouteGuardDecision decision = route_guard_decision(copy->marker, agent_id, "live");
            print_err_line(decision.line);
            if (decision.suppress) {
                restore_direct_copy(agent_id, path, *copy, kind);
                // Reported like a payload without a live slice, so route_slots makes no commit of
                // its own; restore_direct_copy has already made one.
                return SliceWriteState::skipped_no_slice();
            }
            // Written without going through write_slice_guarded, which would judge and print a
            // second time. Nothing is lost by that: a valid direct marker in the file is no newer
            // than the copy here, and the copy is already outside the window.
            auto written = write_marked(path, slice, source);
            return written ? SliceWriteState::written() : write_failed(path, written.error());
        }
        return write_slice_guarded(agent_id, "live", path, slice, source);
    }
    // Sources other than "llm" and "direct" get a marker but leave no kept copy, and no decision
    // is printed for them.
    if (source != SOURCE_DIRECT) return write_slice_guarded(agent_id, "live", path, slice, source);
    print_err_line(
        fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice=live (source=direct; always writes)", agent_id));
    // The file comes first and the copy second, so the copy never holds a direct write that did
    // not reach the live file. If only the copy fails, that is printed and the slot still counts
    // as written.
    auto written = write_marked(path, slice, source);
    if (!written) return write_failed(path, written.error());
    (void)write_direct_live_copy(agent_id, *written);
    return SliceWriteState::written();
}

// How one slice text becomes its file: with or without the guard and the marker.
using SlotWriter = std::function<SliceWriteState(std::string_view label, const fs::path& path, std::string_view slice)>;

// The steps both outcome routers share; the writer decides the file's content and its error text.
RouteOutcome route_slots(std::string_view agent_id, std::string_view payload, std::string_view kind,
                         std::string_view summary, const SlotWriter& write) {
    // Checked before the payload is parsed or a folder is prepared, so a refused id touches
    // nothing on disk. Both slots report the same refusal.
    if (!validate_agent_id(agent_id)) {
        // The id becomes a folder and a file name: "../x" would write outside the store.
        const auto refused = SliceWriteState::io_error(invalid_id_text(agent_id));
        return {refused, refused};
    }
    const TwoSlice slices = parse_two_slice(payload);
    // Each slot starts as skipped, and a slice absent from the payload leaves it so. The two are
    // independent: a failed live slot does not stop the project slot.
    RouteOutcome outcome{SliceWriteState::skipped_no_slice(), SliceWriteState::skipped_no_slice()};

    // Names declared in the conditions live until the end of the whole if-else chain, which is
    // what keeps the lock held through the commit. It is released before the project slot begins,
    // so this function never holds the agent's and the project's lock together.
    if (slices.live) {
        if (auto worktree = agent_context_folder(agent_id); !worktree) {
            outcome.live = SliceWriteState::io_error(fmt::format("ensure_agent_worktree: {}", worktree.error().message()));
        } else if (auto lock = ContextLock::take_agent(agent_id); !lock) {
            outcome.live = SliceWriteState::io_error(fmt::format("lock {}: {}", LIVE_FILE, lock.error().message()));
        } else {
            // Held from the guard's read of the file to the commit of what was written.
            note_uncommitted(*worktree, {std::string(LIVE_FILE)});
            outcome.live = write("live", *worktree / LIVE_FILE, *slices.live);
            // Only a real write is committed. The commit's result is dropped, so Written means the
            // text is on disk, not that git has it.
            if (outcome.live == SliceWriteState::written())
                (void)commit_agent_payload(agent_id, {std::string(LIVE_FILE)},
                                           compose_commit_subject(kind, agent_id, "live_context", summary));
        }
    }

    if (slices.project) {
        if (const auto name = project_slot_name(agent_id); !name) {
            outcome.project = SliceWriteState::skipped_no_project_name();
        } else {
            // A worktree first, so the slot's commit has a branch to land on; without one the file
            // is still written into the plain folder.
            (void)ensure_project_worktree(*name);
            const fs::path dir = project_worktree_path(*name);
            // The lock covers the whole project, not one agent's file, since agents on the same
            // project commit into the same worktree. Its result is looked at only after the folder
            // has been made, so a folder error is the one reported when both fail.
            auto lock = ContextLock::take_project(*name);
            if (auto made = create_private_dirs(dir); !made) {
                outcome.project =
                    SliceWriteState::io_error(fmt::format("create_dir_all project: {}", reason_text(made.error())));
            } else if (!lock) {
                outcome.project = SliceWriteState::io_error(
                    fmt::format("lock {}/{}.md: {}", *name, agent_id, lock.error().message()));
            } else {
                // One file per agent in the project's folder, so agents sharing a project do not
                // overwrite each other's slice.
                const std::string file = fmt::format("{}.md", agent_id);
                note_uncommitted(dir, {file});
                outcome.project = write("project", dir / file, *slices.project);
                if (outcome.project == SliceWriteState::written())
                    (void)commit_project_payload(*name, {file},
                                                 compose_commit_subject(kind, agent_id, "project_context", summary));
            }
        }
    }
    return outcome;
}

}  // namespace

std::string debug_string(const SliceWriteState& state) {
    // Only this state carries a text; it is quoted so that line feeds and quotes in an error
    // cannot blur the output.
    if (state.kind == SliceWriteState::Kind::IoError)
        return fmt::format("IoError({})", debug_quoted(state.message));
    return std::string(kind_name(state.kind));
}

std::string debug_string(const RouteOutcome& outcome) {
    // Doubled braces are fmt's escape for literal ones: the result reads like "RouteOutcome {
    // live: Written, project: SkippedNoSlice }".
    return fmt::format("RouteOutcome {{ live: {}, project: {} }}", debug_string(outcome.live),
                       debug_string(outcome.project));
}

// Both attributes are required, in either order; unknown tokens are passed over and a repeated
// attribute takes its last value. Values end at white space, so neither can contain any.
std::optional<PrecedenceMarker> parse_marker_attrs(std::string_view line) {
    if (!line.starts_with("<!-- ") || !line.ends_with(" -->")) return std::nullopt;
    // The opening takes 5 characters and the closing 4. "<!-- -->" passes both checks above with
    // only 8, because the two share a space; without the size check 8 - 9 would wrap around to a
    // huge length.
    const std::string_view inner = line.size() >= 9 ? line.substr(5, line.size() - 9) : std::string_view();
    std::optional<std::string> source, routed_at;
    for (const std::string_view token : split_at_white_space(inner)) {
        if (token.starts_with("qel:source="))
            source = std::string(token.substr(11));
        else if (token.starts_with("qel:routed_at="))
            routed_at = std::string(token.substr(14));
    }
    if (!source || !routed_at) return std::nullopt;
    return PrecedenceMarker{std::move(*source), std::move(*routed_at)};
}

// The marker must stand directly after the front matter, or at the very start when there is none;
// a blank line before it hides it. with_marker_line looks in the same place, and the two must stay
// in step, or a rewrite would leave a stale marker behind.
std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view content) {
    if (const auto body = front_matter_end(content)) {
        const std::string_view rest = content.substr(*body);
        if (!rest.starts_with(PRECEDENCE_MARKER_PREFIX)) return std::nullopt;
        return parse_marker_attrs(first_line(rest));
    }
    if (!content.starts_with(PRECEDENCE_MARKER_PREFIX)) return std::nullopt;
    return parse_marker_attrs(first_line(content));
}

// The prefix has to end in "qel:source=", as the source value follows it directly and
// parse_marker_attrs looks for that token. An existing marker is replaced, so the new time counts.
std::string prepend_precedence_marker(std::string_view content, std::string_view source) {
    return with_marker_line(content,
                            fmt::format("{}{} qel:routed_at={} -->\n", PRECEDENCE_MARKER_PREFIX, source, now_iso_utc()));
}

// Decides and words the log line but prints and writes nothing; that is left to the caller. The
// line always names source=llm as the attempt, so it should be asked only for such writes. A
// missing marker, another source or an unreadable time all let the write proceed.
RouteGuardDecision route_guard_decision(const std::optional<PrecedenceMarker>& marker, std::string_view agent_id,
                                        std::string_view label) {
    const std::int64_t now = unix_now().value_or(0);
    const std::string at = format_iso_utc(now);
    if (!marker)
        return {false, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (no existing marker; attempt "
                                   "source=llm at={})",
                                   agent_id, label, at)};
    if (marker->source != SOURCE_DIRECT)
        return {false, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (existing source={} routed_at={}; "
                                   "attempt source=llm at={})",
                                   agent_id, label, marker->source, marker->routed_at, at)};
    const auto routed = parse_rfc3339(marker->routed_at);
    if (!routed)
        return {false, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (malformed routed_at={}; attempt "
                                   "source=llm at={})",
                                   agent_id, label, marker->routed_at, at)};
    const std::int64_t window = read_route_guard_window_secs();
    const std::int64_t delta = now - *routed;
    // The window's end is exclusive: with a window of 600 seconds a delta of 599 suppresses and
    // 600 proceeds. A routed_at ahead of the clock gives a negative delta, which suppresses too.
    if (delta < window)
        return {true, fmt::format("[ROUTE-GUARD] decision=SUPPRESS for {} slice={} (existing source=direct "
                                  "routed_at={}; attempt source=llm at={}; window={}s; delta={}s)",
                                  agent_id, label, marker->routed_at, at, window, delta)};
    return {false, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (existing source=direct routed_at={}; "
                               "attempt source=llm at={}; window={}s; delta={}s — outside window)",
                               agent_id, label, marker->routed_at, at, window, delta)};
}

// Takes no lock itself: the caller must hold the slot's lock, or another write could land between
// reading the marker and replacing the file.
SliceWriteState write_slice_guarded(std::string_view agent_id, std::string_view label, const fs::path& path,
                                    std::string_view slice, std::string_view source) {
    // A file that cannot be read has no marker: an "llm" write goes over it.
    const std::string content = read_own_file(path).value_or(std::string());
    const auto marker = parse_precedence_marker(content);
    if (source == SOURCE_LLM) {
        const RouteGuardDecision decision = route_guard_decision(marker, agent_id, label);
        print_err_line(decision.line);
        // The existing file, marker included, is left untouched, so a held-back attempt does not
        // prolong the window.
        if (decision.suppress) return SliceWriteState::skipped_no_slice();
    } else if (source == SOURCE_DIRECT) {
        print_err_line(fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (source=direct; always writes)",
                                   agent_id, label));
    }
    auto written = write_marked(path, slice, source);
    return written ? SliceWriteState::written() : write_failed(path, written.error());
}

RouteOutcome route_two_slice_with_precedence(std::string_view agent_id, std::string_view payload,
                                             std::string_view kind, std::string_view summary,
                                             std::string_view source) {
    return route_slots(agent_id, payload, kind, summary,
                       [&](std::string_view label, const fs::path& path, std::string_view slice) {
                           // Only the live slot has a kept copy behind it; the project slot is
                           // judged by the marker in its own file alone. The lambda may capture by
                           // reference because route_slots calls it before returning.
                           if (label == "live") return write_live_slot(agent_id, path, slice, source, kind);
                           return write_slice_guarded(agent_id, label, path, slice, source);
                       });
}

fs::path direct_live_copy_path(std::string_view agent_id) {
    // A dot file beside the agent's worktree and not in it, so commits of the worktree do not pick
    // it up. The id goes into the name unchecked, so callers validate it first.
    return tracked_root() / "agents" / fmt::format(".{}.live-direct.md", agent_id);
}

std::optional<std::string> project_slot_name(std::string_view agent_id) {
    auto name = resolve_self_project_name_via_info_cwd(agent_id);
    // "..", for one, would put the slot into the tracked root, where "{id}.md" is a legacy live
    // context.
    if (!name || !is_single_folder_name(*name)) return std::nullopt;
    return name;
}

// The change receives the whole copy, marker line included, and must leave that marker in place:
// without it the copy would no longer count as a direct write. An amendment fits because it only
// adds at the end. The caller should hold the agent's ContextLock, as amend_signoff_result does.
void update_direct_live_copy(std::string_view agent_id, const std::function<std::string(std::string_view)>& change) {
    if (!validate_agent_id(agent_id)) return;
    const auto copy = read_own_file(direct_live_copy_path(agent_id));
    if (!copy) return;
    if (const auto marker = parse_precedence_marker(*copy); !marker || marker->source != SOURCE_DIRECT) return;
    (void)write_direct_live_copy(agent_id, change(*copy));
}

// Tells the amendment whether the copy now equals the live file. On false, amend_signoff_result
// adds its section to the copy separately through update_direct_live_copy.
bool keep_live_file_as_direct_copy(std::string_view agent_id, std::string_view content) {
    if (!validate_agent_id(agent_id)) return false;
    const auto copy = read_own_file(direct_live_copy_path(agent_id));
    if (!copy) return false;
    if (*copy == content) return true;
    const auto kept = parse_precedence_marker(*copy);
    const auto own = parse_precedence_marker(content);
    // An equal routed_at on two direct markers shows that the file is still that same direct write
    // with text added since, so the whole file can become the copy. Any other pairing could store
    // words under the guard that were not part of the direct write.
    if (!kept || kept->source != SOURCE_DIRECT || !own || own->source != SOURCE_DIRECT ||
        own->routed_at != kept->routed_at)
        return false;
    return write_direct_live_copy(agent_id, content);
}

// Judges a live file that was already written, without a new slice at hand. Only the kept copy is
// considered here; when there is none to judge, the file stays as it is.
bool keep_direct_live_slice(std::string_view agent_id, std::string_view kind) {
    if (!validate_agent_id(agent_id)) return false;
    const fs::path path = agent_worktree_path(agent_id) / LIVE_FILE;
    // A user's amendment at this moment is either read here or made over what is put back.
    const auto lock = ContextLock::take_agent(agent_id);
    if (!lock) {
        print_err_line(fmt::format("[ROUTE-GUARD] cannot judge the live slice of {}: {}", agent_id,
                                   lock.error().message()));
        // Without the lock nothing is judged or put back, since an amendment might be rewriting
        // the file at that moment.
        return false;
    }
    const auto copy = direct_copy_to_judge(agent_id, read_own_file(path).value_or(std::string()));
    if (!copy) return false;
    const RouteGuardDecision decision = route_guard_decision(copy->marker, agent_id, "live");
    print_err_line(decision.line);
    if (!decision.suppress) return false;
    restore_direct_copy(agent_id, path, *copy, kind);
    // True says that the guard decided for the copy; a failure to write it back is reported only
    // on standard error.
    return true;
}

// Writes the slices as they come, with no marker and no guard, and does not touch the kept direct
// copy. Only a bad id is returned as an error; trouble with a slot is printed and the other slot
// is still tried.
Status route_two_slice(std::string_view agent_id, std::string_view payload, std::string_view kind,
                       std::string_view summary) {
    if (agent_id.empty()) return fail("route_two_slice: empty self_id");
    if (!validate_agent_id(agent_id)) return fail(fmt::format("route_two_slice: {}", invalid_id_text(agent_id)));
    const TwoSlice slices = parse_two_slice(payload);

    // A missing live slice is worth a line on standard error and keeps the old file, whereas a
    // missing project slice ends the call quietly further down.
    if (!slices.live) {
        print_err_line(fmt::format(
            "route_two_slice: psyche output missing <live-context> slice for {}; preserving existing live_context.md",
            agent_id));
    } else if (auto worktree = agent_context_folder(agent_id); !worktree) {
        print_err_line(fmt::format("route_two_slice: ensure_agent_worktree({}) failed: {} (skipping live slot)",
                                   agent_id, worktree.error().message()));
    } else if (auto lock = ContextLock::take_agent(agent_id); !lock) {
        print_err_line(fmt::format("route_two_slice: lock live_context.md for {} failed: {} (skipping live slot)",
                                   agent_id, lock.error().message()));
    } else {
        note_uncommitted(*worktree, {std::string(LIVE_FILE)});
        if (auto written = atomic_write_string(*worktree / LIVE_FILE, *slices.live); !written) {
            print_err_line(fmt::format("route_two_slice: write live_context.md for {} failed: {} (continuing)",
                                       agent_id, reason_text(written.error())));
        } else if (auto committed =
                       commit_agent_payload(agent_id, {std::string(LIVE_FILE)},
                                            compose_commit_subject(kind, agent_id, "live_context", summary));
                   !committed) {
            print_err_line(fmt::format("route_two_slice: commit_agent_payload for {} failed: {} (payload on disk)",
                                       agent_id, committed.error().message()));
        }
    }

    if (!slices.project) return {};
    // The project slot: the current directory's first project name.
    const auto first = first_current_repo_name();
    // Without a usable name the slot is skipped silently and the call still succeeds. The name
    // must be a single folder name because it becomes part of the path.
    if (!first || !is_single_folder_name(*first)) return {};
    const std::string& name = *first;
    (void)ensure_project_worktree(name);
    const fs::path dir = project_worktree_path(name);
    const std::string file = fmt::format("{}.md", agent_id);
    // Held until the function returns, so it covers the write and the commit below. A failed lock
    // is not reported at once: the folder is made first, and its error takes precedence.
    auto lock = ContextLock::take_project(name);
    if (lock) note_uncommitted(dir, {file});
    if (auto made = create_private_dirs(dir); !made) {
        print_err_line(fmt::format("route_two_slice: create project dir {} failed: {} (skipping project slot)",
                                   path_to_utf8(dir), reason_text(made.error())));
    } else if (!lock) {
        print_err_line(fmt::format("route_two_slice: lock project file {} failed: {} (skipping project slot)",
                                   path_to_utf8(dir / file), lock.error().message()));
    } else if (auto written = atomic_write_string(dir / file, *slices.project); !written) {
        print_err_line(fmt::format("route_two_slice: write project file {} failed: {} (continuing)",
                                   path_to_utf8(dir / file), reason_text(written.error())));
    } else if (auto committed =
                   commit_project_payload(name, {file}, compose_commit_subject(kind, agent_id, "project_context", summary));
               !committed) {
        print_err_line(fmt::format("route_two_slice: commit_project_payload for {}/{} failed: {} (payload on disk)",
                                   name, file, committed.error().message()));
    }
    return {};
}

}  // namespace talvo
