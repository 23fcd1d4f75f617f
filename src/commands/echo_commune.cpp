/*
 * Distils the new part of a coding session's transcript into short briefs and delivers them to a
 * Psyche and, on request, to the agent itself. run_echo_commune drives it under a per-agent lock:
 * it reads a cursor in seconds, copies newer transcript lines into a claimed excerpt file, has
 * `claude` read that file, then parses the reply and dispatches the briefs. The cursor links the
 * runs: it moves to the newest line taken once the deliveries succeeded, so a failed `claude` call
 * leaves the same lines for the next run. Lock files beside the excerpts tell a later run which
 * ones are abandoned.
 */
#include "commands/echo_commune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <set>
#include <system_error>

#include "common/base/clock.hpp"
#include "common/base/console.hpp"
#include "common/context/project_names.hpp"
#include "platform/decimal.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/base/json.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/tracked.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/event_lines.hpp"
#include "common/live/control_texts.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/history.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch_record.hpp"
#include "common/records/records.hpp"
#include "platform/file_reader.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// Both placeholders stand in the prompt where a context body could not be read, so that the model
// sees an explicit "nothing yet" instead of a blank.
constexpr std::string_view NO_LIVE_CONTEXT = "(none — first commune)";
constexpr std::string_view NO_PROJECT_CONTEXT = "(none — first commune in project)";
// How far past a taken excerpt name the claim looks before it gives up.
constexpr std::uint64_t EXCERPT_NAME_TRIES = 1000;

// The "type" of a content block, or the empty text.
std::string_view block_type(const nlohmann::json& block) {
    if (!block.is_object()) return {};
    const auto it = block.find("type");
    if (it == block.end() || !it->is_string()) return {};
    // The view points into `block`, so it must not outlive the JSON value it came from.
    return it->get_ref<const std::string&>();
}

// Decides by role which transcript lines carry conversation. User content is kept as a string, an
// object, or an array without a "tool_result" block; one such block drops the whole line, while an
// empty array passes. Assistant content must be an array with at least one "text" or "thinking"
// block, so a line holding just tool calls, or an empty array, is dropped. Other types are
// dropped.
bool content_is_kept(std::string_view type, const nlohmann::json* content) {
    if (type == "user") {
        if (content == nullptr) return false;
        if (content->is_string() || content->is_object()) return true;
        if (content->is_array())
            return std::none_of(content->begin(), content->end(),
                                [](const nlohmann::json& block) { return block_type(block) == "tool_result"; });
        return false;
    }
    if (type == "assistant") {
        if (content == nullptr || !content->is_array()) return false;
        return std::any_of(content->begin(), content->end(), [](const nlohmann::json& block) {
            const auto kind = block_type(block);
            return kind == "text" || kind == "thinking";
        });
    }
    return false;
}

// The lines of a file, each handed to `take` without its "\n" (and a "\r" before it). A line longer
// than `limit` bytes is never held whole: its bytes are dropped as they arrive and `skip` gets its
// length instead, so one enormous line costs no more memory than the limit.
template <class Take, class Skip>
Status for_each_line(FileReader& reader, std::size_t limit, Take&& take, Skip&& skip) {
    // Carries the start of a line over from one read to the next, as a line may span several
    // buffers. `take` gets a view of it that is valid during the call alone, because the text is
    // cleared right after.
    std::string pending;
    std::uint64_t length = 0;  // the whole line's bytes so far, kept or not
    char buffer[65536];
    const auto add = [&](std::string_view piece) {
        length += piece.size();
        // One byte more than the limit stays, for a "\r" that the line end then removes.
        if (length <= limit + 1)
            pending.append(piece);
        else
            pending.clear();
    };
    // The "\r" goes before the length is compared, so line endings do not count towards the limit.
    // With a limit of 10, ten bytes and "\r\n" reach length 11, drop to 10 and are taken; eleven
    // other bytes stay at 11 and are skipped.
    const auto end_line = [&](bool at_line_end) {
        if (at_line_end && !pending.empty() && pending.back() == '\r') {
            pending.pop_back();
            --length;
        }
        if (length > limit)
            skip(length);
        else
            take(std::string_view(pending));
        pending.clear();
        length = 0;
    };
    for (;;) {
        auto got = reader.read(buffer, sizeof buffer);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        std::string_view chunk(buffer, *got);
        for (;;) {
            const auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                add(chunk);
                break;
            }
            add(chunk.substr(0, lf));
            end_line(true);
            chunk.remove_prefix(lf + 1);
        }
    }
    // A last line without "\n" still counts, but a "\r" at its end stays, as no line end follows
    // it. A file that is empty or ends in "\n" has length 0 here and yields no extra empty line.
    if (length > 0) end_line(false);
    return {};
}

// Falls back on the "project" text stored in the perch's record, for resolve_self_project_stamp
// when the record's cwd gave no name. The id is checked before it becomes part of a path. A
// missing or empty project, or a record that is no object, gives nothing.
std::optional<std::string> legacy_project(std::string_view agent_id) {
    if (!validate_agent_id(agent_id)) return std::nullopt;
    const auto value = read_perch_json(perch_dir(agent_id));
    if (!value || !value->is_object()) return std::nullopt;
    const auto project = value->find("project");
    if (project == value->end() || !project->is_string() || project->get_ref<const std::string&>().empty())
        return std::nullopt;
    std::string name = project->get<std::string>();
    // The cwd serves here only to judge the name "tracked"; any other name is returned whatever
    // the cwd says, and so is "tracked" when the record holds no cwd text.
    const auto cwd = value->find("cwd");
    // A cwd inside the psyche folder finds no project: its "tracked" is the store's own folder.
    if (name == "tracked" && cwd != value->end() && cwd->is_string() &&
        !project_name_from_cwd_path(utf8_to_path(cwd->get<std::string>())))
        return std::nullopt;
    return name;
}

// Whether the current directory names a project, so that a "tracked" it reports is a real one.
bool current_dir_names_project() {
    // A current directory that cannot be read counts as naming no project; the error code keeps
    // current_path from throwing.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return !ec && project_name_from_cwd_path(cwd).has_value();
}

// Accepts the exact shape that compose_echo_prompt asks for. One item that is no string rejects
// the whole list, and read_briefs then tries its next reading of the reply. An empty list is a
// valid answer and differs from no value: it means there was nothing new.
std::optional<std::vector<std::string>> briefs_object(std::string_view text) {
    const auto value = parse_json_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto list = value->find("briefs");
    if (list == value->end() || !list->is_array()) return std::nullopt;
    std::vector<std::string> briefs;
    for (const auto& item : *list) {
        if (!item.is_string()) return std::nullopt;
        briefs.push_back(item.get<std::string>());
    }
    return briefs;
}

// The text inside the first ``` fence (a "json" word after the opening fence is skipped).
std::optional<std::string_view> fenced(std::string_view text) {
    // The body starts after the first line break behind the opening fence, so whatever else stands
    // on the fence's own line is passed over. From "```json", "X", "```" on three lines the result
    // is "X" with its line break, which read_briefs trims. Without a closing fence there is no
    // result.
    const auto open = text.find("```");
    if (open == std::string_view::npos) return std::nullopt;
    const auto body = text.find('\n', open);
    if (body == std::string_view::npos) return std::nullopt;
    const auto close = text.find("```", body + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(body + 1, close - body - 1);
}

void log(std::string_view line) { print_err_line(line); }

}  // namespace

// Gives the line's time when it belongs in the excerpt, else nothing. The comparison is strict:
// with a cursor of 100, a line stamped 100 is left out and one stamped 101 is kept, so the line
// that set the cursor is not taken again. Broken JSON and a missing or unreadable timestamp drop
// the line without an error.
std::optional<std::int64_t> kept_line_secs(std::string_view line, std::int64_t cursor) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto ts = value.find("timestamp");
    if (ts == value.end() || !ts->is_string()) return std::nullopt;
    const auto secs = parse_rfc3339(ts->get_ref<const std::string&>());
    if (!secs || *secs <= cursor) return std::nullopt;
    // `type` and `content` refer into `value` and stay valid because it lives to the end of the
    // function. A line without a message object leaves `content` null, which content_is_kept
    // refuses.
    std::string_view type;
    if (const auto it = value.find("type"); it != value.end() && it->is_string()) type = it->get_ref<const std::string&>();
    const nlohmann::json* content = nullptr;
    if (const auto message = value.find("message"); message != value.end() && message->is_object())
        if (const auto it = message->find("content"); it != message->end()) content = &*it;
    if (!content_is_kept(type, content)) return std::nullopt;
    return *secs;
}


// Streams the transcript once, keeping a sliding window of the newest accepted lines, and writes
// that window to the excerpt. When nothing is accepted the excerpt is written empty, `lines` is 0
// and newest_secs stays at the cursor.
Result<ExcerptTaken> extract_excerpt_taken(const fs::path& transcript, const fs::path& excerpt,
                                                                std::int64_t cursor, std::uint64_t tail_cap) {
    auto reader = FileReader::open(transcript);
    // The not-found code is passed on for this open alone, since ExcerptSource::from reads it as
    // "no transcript". Failures further down pass on their message without the code, so that a
    // missing excerpt folder is not mistaken for a missing transcript.
    if (!reader)
        return fail(reader.error().message, is_not_found(reader.error()) ? reader.error().sys_errno : 0);

    // The newest lines that fit the cap, kept while reading so that memory stays near the cap.
    std::deque<std::pair<std::string, std::int64_t>> kept;
    std::uint64_t total = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t oversized = 0;
    const auto skip = [&](std::uint64_t) { ++oversized; };
    const auto take = [&](std::string_view line) {
        // Tested before parsing, so that bad bytes show up in the `unreadable` count; lines that
        // kept_line_secs refuses are dropped uncounted.
        if (!is_valid_utf8(line)) {
            ++unreadable;
            return;
        }
        const auto secs = kept_line_secs(line, cursor);
        if (!secs) return;
        kept.emplace_back(std::string(line), *secs);
        // The 1 is for the "\n" written after each line, which makes `total` the size of the
        // excerpt. With a cap of 100, lines of 60 and 50 bytes add up to 61 + 51 = 112; the older
        // one goes and 51 remain. A single line above the cap is dropped too and leaves the window
        // empty.
        total += line.size() + 1;
        while (total > tail_cap && !kept.empty()) {
            total -= std::min<std::uint64_t>(kept.front().first.size() + 1, total);
            kept.pop_front();
        }
    };
    auto read = for_each_line(*reader, ECHO_LINE_LIMIT, take, skip);
    if (!read) return fail(read.error().message);

    ExcerptTaken taken;
    taken.newest_secs = cursor;
    taken.oversized = oversized;
    std::string text;
    text.reserve(total);
    for (const auto& [line, secs] : kept) {
        text.append(line);
        text.push_back('\n');
        // A maximum and not the last line's time, as the lines are kept in file order and nothing
        // here requires their timestamps to rise.
        taken.newest_secs = std::max(taken.newest_secs, secs);
    }
    if (auto written = write_file(excerpt, text); !written)
        return fail(written.error().message);
    taken.counts = ExcerptCounts{text.size(), kept.size(), unreadable};
    return taken;
}

// Splits failures in two because they end differently: a missing transcript ends the run quietly
// with 0, any other error ends it with 1 and may move the cursor.
ExcerptSource ExcerptSource::from(const Result<ExcerptCounts>& result) {
    if (result) return ok(*result);
    if (is_not_found(result.error())) return missing();
    return io_err(result.error().message);
}

// A missing transcript leaves the cursor alone, so lines that turn up later are still newer than
// it and get taken.
bool cursor_should_bump(const ExcerptSource& source) { return source.kind != ExcerptSource::Kind::Missing; }

// Flattens the source for the log line. Counts are filled in for Ok alone; the other kinds report
// zeros, so the tag is what tells an empty excerpt from a failed one. The return after the switch
// covers a value outside the enumerators.
ExcerptSourceTag excerpt_source_tag(const ExcerptSource& source) {
    switch (source.kind) {
        case ExcerptSource::Kind::Ok:
            return {source.counts.bytes, source.counts.lines, source.counts.unreadable, "ok"};
        case ExcerptSource::Kind::Missing:
            return {0, 0, 0, "missing"};
        case ExcerptSource::Kind::IoErr:
            return {0, 0, 0, "io_err"};
    }
    return {};
}

// The tool list limits the child to reading, searching and three git queries. The directories come
// as text beside the path because the arguments are text while the working directory is a path.
PreparedCommand build_haiku_command(const fs::path& psyche_dir, std::string_view psyche_dir_text,
                                    std::string_view transcript_dir_text) {
    PreparedCommand command;
    command.program = "claude";
    command.args = {"-p",
                    "--model",
                    "haiku",
                    "--effort",
                    "low",
                    "--output-format",
                    "json",
                    "--no-session-persistence",
                    "--disable-slash-commands",
                    "--allowed-tools",
                    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
                    "--add-dir",
                    std::string(psyche_dir_text),
                    "--add-dir",
                    std::string(transcript_dir_text)};
    command.options.cwd = psyche_dir;
    command.options.env = {EnvOverride{"TALVO_SESSION_ID", std::nullopt}, EnvOverride{"TALVO_ECHO_COMMUNE", "1"}};
    // The prompt travels on standard input and not among the arguments; run_echo_commune replaces
    // this empty text with it.
    command.options.stdin_text = std::string();
    return command;
}

// Finds the project name in order of trust: the cwd in the agent's record, the project stored in
// that record, then whatever stamp() reports. The first two replace only the project and leave the
// rest of stamp()'s result as it is.
Stamp resolve_self_project_stamp(std::string_view agent_id) {
    if (auto name = resolve_self_project_name_via_info_cwd(agent_id)) {
        Stamp s = stamp();
        s.project = std::move(*name);
        return s;
    }
    if (auto name = legacy_project(agent_id)) {
        Stamp s = stamp();
        s.project = std::move(*name);
        return s;
    }
    Stamp s = stamp();
    // The store's own folder can show up as a project called "tracked"; the name is kept only when
    // the current directory really names a project.
    if (s.project == "tracked" && !current_dir_names_project()) s.project.clear();
    return s;
}

// Builds the part of the prompt that tells the model what is remembered already. The live block is
// present in any case, with its placeholder if need be; the project block is left out when no
// project name is found.
std::string build_current_context_blocks(std::string_view agent_id) {
    // A refused id has no worktree to read from.
    const bool valid_id = validate_id_chars(agent_id);
    std::string live = std::string(NO_LIVE_CONTEXT);
    if (valid_id)
        if (auto body = read_context_body_stripped(agent_worktree_path(agent_id) / "live_context.md")) live = *body;

    // Without a name from the record's cwd, the first name derived from the current repository
    // wins, passing over a "tracked" that no real project backs.
    std::optional<std::string> project = resolve_self_project_name_via_info_cwd(agent_id);
    if (!project) {
        const bool tracked_counts = current_dir_names_project();
        for (auto& name : derive_current_repo_names()) {
            if (name == "tracked" && !tracked_counts) continue;
            project = std::move(name);
            break;
        }
    }
    std::string block;
    if (project) {
        std::string body = std::string(NO_PROJECT_CONTEXT);
        // Names the tracked store refuses never have a worktree (and must not become a path).
        if (valid_id && validate_id_chars(*project))
            if (auto read = read_context_body_stripped(project_worktree_path(*project) / fmt::format("{}.md", agent_id)))
                body = *read;
        block = fmt::format("\n\nCURRENT_PROJECT_CONTEXT (name={}):\n{}", *project, body);
    }
    return fmt::format("CURRENT_LIVE_CONTEXT:\n{}{}", live, block);
}

// Wraps one brief as an event. Attribute values and the body go through different escapes, so that
// quotes or tags inside a brief cannot end the element early. No blank stands before the stamp's
// attributes in the format, so event_attrs has to supply its own.
std::string compose_echo_commune(std::string_view sender, std::string_view time_text, const Stamp& stamp,
                                 std::string_view note, std::string_view body) {
    return fmt::format("<EVENT type=\"echo_commune\" from=\"{}\" timestamp=\"{}\"{} note=\"{}\">{}</EVENT>",
                       event_attr_escape(sender), event_attr_escape(time_text), event_attrs(stamp),
                       event_attr_escape(note), event_body_escape(body));
}

void SystemCommuneDeliverer::deliver_anonymous(std::string_view target, std::string_view body) {
    count(target, deliver_body_anonymous(target, body));
}

void SystemCommuneDeliverer::deliver_from(std::string_view target, std::string_view sender, std::string_view body) {
    count(target, deliver_body(target, sender, body));
}

// A failed delivery is logged and counted but does not stop the briefs after it. run_echo_commune
// reads the count at the end to decide whether the cursor may move.
void SystemCommuneDeliverer::count(std::string_view target, const Status& delivered) {
    if (delivered) return;
    ++m_failures;
    log(fmt::format("[ECHO] delivery to {} failed: {}", target, delivered.error().message));
}

// Sends the briefs in order, building one envelope per non-empty brief and using the same text for
// both targets. The sender is made from agent_id and not from psyche_id: agent "ab" gives
// "ab-psyche", whatever the Psyche's id is.
void dispatch_commune_markers(std::string_view agent_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view time_text, const Stamp& stamp,
                              ForwardToSelf forward, CommuneDeliverer& deliverer) {
    const std::string sender = fmt::format("{}-psyche", agent_id);
    for (const auto& brief : briefs) {
        if (brief.empty()) continue;
        const std::string envelope = compose_echo_commune(sender, time_text, stamp, ECHO_COMMUNE_NOTE, brief);
        deliverer.deliver_anonymous(psyche_id, envelope);
        if (forward == ForwardToSelf::yes) deliverer.deliver_from(agent_id, sender, envelope);
    }
}

// Looks first where the agent's recorded cwd says the session should lie, then in each project
// folder below the root. No match, or a root that cannot be listed, gives an empty optional; an
// error means that the root itself could not be determined.
Result<std::optional<fs::path>> find_transcript(std::string_view self_id, std::string_view session_uuid) {
    const auto projects = claude_projects_root();
    if (!projects) return std::unexpected(projects.error());
    const fs::path& root = *projects;
    const std::string name = fmt::format("{}.jsonl", session_uuid);
    std::error_code ec;
    if (validate_agent_id(self_id))
        if (const auto info = read_perch_record(perch_dir(self_id)); info && info->cwd) {
            const fs::path candidate = root / encode_project_path(utf8_to_path(*info->cwd)) / name;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) folders.push_back(it->path());
    // Directory order is unspecified, so sorting makes the choice the same on each run if several
    // folders hold a file of that name.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders)
        if (fs::is_regular_file(folder / name, ec)) return folder / name;
    return std::nullopt;
}

// The excerpt goes while the lock is still held. Released first, the name could be claimed by
// another run, whose new excerpt this call would then delete.
void ClaimedExcerpt::remove() {
    std::error_code ec;
    fs::remove(path, ec);
    if (lock.held()) (void)lock.remove_and_release(excerpt_lock_path(path));
}

// Puts the lock next to the excerpt as a dot file: "echo-input-5.jsonl" gets
// ".echo-input-5.jsonl.lock". remove_abandoned_excerpts matches this form and turns it back into
// the excerpt's name, so both must change together.
fs::path excerpt_lock_path(const fs::path& excerpt) {
    return excerpt.parent_path() / utf8_to_path("." + path_to_utf8(excerpt.filename()) + ".lock");
}

// Takes a lock under a private name first and then renames it to the excerpt's lock name, so that
// the lock file is already held when it appears there and a concurrent sweep cannot take it for
// abandoned. The excerpt itself is created empty last. The caller owns the result and must call
// remove() on it.
Result<ClaimedExcerpt> claim_excerpt_path(std::uint64_t epoch_secs) {
    static std::atomic<std::uint64_t> counter{0};
    if (auto root = ensure_psyche_dir(); !root) return std::unexpected(root.error());
    const fs::path folder = echo_input_path(epoch_secs).parent_path();
    // A claiming file left by a process of the same id may be held for a moment by a run that is
    // removing it: the next number is as good.
    fs::path claiming;
    std::optional<FileLock> lock;
    for (int tries = 0; !lock; ++tries) {
        claiming = folder / fmt::format(".echo-claim-{}-{}.lock", current_pid(), counter++);
        auto taken = FileLock::acquire(claiming, std::chrono::milliseconds(0));
        // Only a timeout leads to another number, and the ninth attempt in a row that times out is
        // returned as the error; any other failure ends the claim at once.
        if (taken) {
            lock = std::move(*taken);
        } else if (taken.error().sys_errno != ETIMEDOUT || tries >= 8) {
            return std::unexpected(taken.error());
        }
    }
    // The number is just a name to try: if the one for 500 is taken, 501 is next, up to 1499. From
    // here on remove_and_release must be given the name the lock file bears at that moment, which
    // is `claiming` or `lock_path` depending on the step.
    for (std::uint64_t secs = epoch_secs; secs < epoch_secs + EXCERPT_NAME_TRIES; ++secs) {
        const fs::path path = echo_input_path(secs);
        const fs::path lock_path = excerpt_lock_path(path);
        // EACCES: a lock file being removed (Windows) holds its name until it is gone.
        auto moved = rename_no_replace(claiming, lock_path);
        if (!moved) {
            if (moved.error().sys_errno == EEXIST || moved.error().sys_errno == EACCES) continue;
            (void)lock->remove_and_release(claiming);
            return std::unexpected(moved.error());
        }
        // The name is ours; an excerpt under it all the same was made by a run that took no lock
        // file (an earlier version of the program): the lock goes back to its own name.
        auto created = write_new_file(path, "");
        if (created) return ClaimedExcerpt{path, std::move(*lock)};
        // Moving the lock back lets the loop carry on with the next number. If that move fails
        // too, the lock still bears the excerpt's lock name and is removed under it.
        if (created.error().sys_errno != EEXIST || !rename_no_replace(lock_path, claiming)) {
            (void)lock->remove_and_release(lock_path);
            return std::unexpected(created.error());
        }
    }
    (void)lock->remove_and_release(claiming);
    return fail(fmt::format("no free excerpt name from {} on", path_to_utf8(echo_input_path(epoch_secs))), EEXIST);
}

// Removes excerpts whose lock nobody holds and returns how many went; lock files removed are not
// counted. run_echo_commune calls it before making its own claim.
std::size_t remove_abandoned_excerpts(const fs::path& folder) {
    // Every lock file in question, the one of each excerpt found and every one found by itself.
    std::set<fs::path> locks;
    // Names are gathered first and files removed afterwards, so the folder does not change under
    // the iterator. An excerpt and its lock file lead to the same path, which the set holds once.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.starts_with("echo-input-") && name.ends_with(".jsonl")) {
            locks.insert(excerpt_lock_path(it->path()));
        } else if ((name.starts_with(".echo-input-") && name.ends_with(".jsonl.lock")) ||
                   (name.starts_with(".echo-claim-") && name.ends_with(".lock"))) {
            locks.insert(it->path());
        }
    }
    std::size_t removed = 0;
    for (const auto& lock_path : locks) {
        // Held by a living run, or no regular file (the lock opens no link): left alone.
        auto held = FileLock::acquire(lock_path, std::chrono::milliseconds(0));
        if (!held) continue;
        const std::string name = path_to_utf8(lock_path.filename());
        // For ".echo-input-5.jsonl.lock", 24 characters long, the cut keeps 24 - 1 - 5 = 18 from
        // index 1: "echo-input-5.jsonl". A ".echo-claim-" file has no excerpt, so just the lock
        // file goes.
        if (name.starts_with(".echo-input-")) {
            // "." + the excerpt's name + ".lock"
            const fs::path excerpt = folder / utf8_to_path(name.substr(1, name.size() - 1 - 5));
            std::error_code removal;
            if (fs::remove(excerpt, removal)) ++removed;
        }
        (void)held->remove_and_release(lock_path);
    }
    return removed;
}

// Returns 0 when there is no usable cursor, which lets in each line stamped after the start of
// 1970. The upper bound given to the parser keeps the cast to a signed number from overflowing.
std::int64_t read_commune_cursor(std::string_view self_id) {
    if (!validate_agent_id(self_id)) return 0;
    const auto text = read_record_file(last_commune_epoch_path(self_id));
    if (!text) return 0;
    // A negative cursor reads as none, as text that is no number does.
    const auto value = parse_unsigned_decimal(*text, std::numeric_limits<std::int64_t>::max(), Blanks::unicode);
    return value ? static_cast<std::int64_t>(*value) : 0;
}

// The doubled braces are fmt's escape for single ones in the answer's example. The context is
// passed as an argument, so braces inside it are left as they are. The answer format asked for
// here is what briefs_object parses.
std::string compose_echo_prompt(std::string_view context_blocks, std::string_view excerpt_path) {
    return fmt::format(
        "You distil a stretch of a coding session into the long-lived memory of the agent that worked in it.\n"
        "\n"
        "What the agent's memory holds now:\n"
        "\n"
        "{}\n"
        "\n"
        "The session since its last commune is the JSON-lines transcript excerpt at:\n"
        "{}\n"
        "\n"
        "Read the excerpt. Write a few short briefs of what the memory above does not hold yet and the agent "
        "should keep: decisions and their reasons, progress, open threads, facts learned about the project. "
        "Leave out what is already there and small talk.\n"
        "\n"
        "Answer with the JSON object {{\"briefs\": [\"...\", \"...\"]}} and nothing else; an empty list when "
        "there is nothing new.\n",
        context_blocks, excerpt_path);
}

// Unwraps two layers: the JSON that `claude` prints, then the model's own text in its "result".
// That text is tried as the briefs object, then as one inside a fence, and failing both becomes a
// single brief as it stands. So "Done." gives one brief, while an empty text gives one empty brief
// that dispatch_commune_markers skips. No value means an error reply or no result text.
std::optional<std::vector<std::string>> read_briefs(std::string_view claude_stdout) {
    const auto reply = parse_json_strict(trim_unicode_space(claude_stdout));
    if (!reply || !reply->is_object()) return std::nullopt;
    if (const auto error = reply->find("is_error"); error != reply->end() && error->is_boolean() && error->get<bool>())
        return std::nullopt;
    const auto result = reply->find("result");
    if (result == reply->end() || !result->is_string()) return std::nullopt;
    const std::string_view text = trim_unicode_space(result->get_ref<const std::string&>());
    if (auto briefs = briefs_object(text)) return briefs;
    if (const auto inner = fenced(text))
        if (auto briefs = briefs_object(trim_unicode_space(*inner))) return briefs;
    return std::vector<std::string>{std::string(text)};
}

// Returns 0 when the briefs were delivered or there was nothing to distil, and 1 otherwise. The
// ids are checked before any of them is used in a path.
int run_echo_commune(const EchoCommuneArgs& args) {
    if (!is_uuid_shape(args.session_uuid)) {
        print_err_line(fmt::format("{} invalid session uuid '{}': must have the 8-4-4-4-12 hexadecimal shape",
                                   INVALID_ID_PREFIX, args.session_uuid));
        return 1;
    }
    if (!accept_agent_id(args.self_id)) return 1;
    if (!validate_id_chars(args.psyche_id)) {
        print_err_line(fmt::format("{} {}", INVALID_ID_PREFIX, ContextError::invalid_id(args.psyche_id).message()));
        return 1;
    }
    if (args.force) log("[ECHO] --force given; this run has no gate of its own to bypass");

    const fs::path lock_path = perch_dir(args.self_id) / ECHO_LOCK_FILE;
    auto lock = FileLock::acquire(lock_path, ECHO_LOCK_WAIT);
    if (!lock) {
        log(fmt::format("[ECHO] cannot take {}: {}", path_to_utf8(lock_path), lock.error().message));
        return 1;
    }

    // Read after the lock is taken, so that a run which waited sees the cursor its predecessor
    // wrote and does not distil the same lines again. If the clock cannot be read, `start` is 0
    // and cannot pass the `start > cursor` test further down.
    const std::int64_t start = unix_now().value_or(0);
    const std::int64_t cursor = read_commune_cursor(args.self_id);
    const auto found = find_transcript(args.self_id, args.session_uuid);
    if (!found) {
        print_err_line(found.error().message);
        return 1;
    }
    const auto& transcript = *found;

    if (const auto removed = remove_abandoned_excerpts(echo_input_path(0).parent_path()); removed > 0)
        log(fmt::format("[ECHO] removed {} excerpt(s) left by runs that did not finish", removed));
    // Starts as missing, so a session without a transcript takes the quiet way out with no case of
    // its own.
    ExcerptSource source = ExcerptSource::missing();
    std::optional<fs::path> excerpt;
    std::optional<ClaimedExcerpt> claim;
    std::int64_t newest = cursor;
    std::uint64_t oversized = 0;
    if (transcript) {
        if (auto claimed = claim_excerpt_path(static_cast<std::uint64_t>(start))) {
            // The path is copied out before the claim is moved from.
            excerpt = claimed->path;
            claim = std::move(*claimed);
            auto taken = extract_excerpt_taken(*transcript, *excerpt, cursor, ECHO_TAIL_CAP);
            if (taken) {
                newest = taken->newest_secs;
                oversized = taken->oversized;
            }
            source = ExcerptSource::from(taken ? Result<ExcerptCounts>(taken->counts)
                                               : std::unexpected(taken.error()));
        } else {
            source = ExcerptSource::io_err(claimed.error().message);
        }
    }
    // Each return after the claim has to come after a call of this, or the excerpt would stay
    // behind until a later run sweeps it.
    const auto remove_excerpt = [&] {
        if (claim) claim->remove();
    };
    const auto tag = excerpt_source_tag(source);
    if (oversized > 0)
        log(fmt::format("[ECHO] skipped {} transcript line(s) longer than {} bytes", oversized, ECHO_LINE_LIMIT));
    log(fmt::format("[ECHO] excerpt bytes={} lines={} unreadable={} source={}", tag.bytes, tag.lines, tag.unreadable,
                    tag.tag));

    // A failure of the system to read the transcript moves the cursor on: every later run would
    // fail on the same window. Anything else moves it only once its briefs are delivered.
    if (source.kind == ExcerptSource::Kind::IoErr) {
        // The comparison keeps the cursor from moving backwards, for instance when the clock was
        // set back since the last run.
        if (cursor_should_bump(source) && start > cursor)
            write_last_commune_epoch(args.self_id, static_cast<std::uint64_t>(start));
        log(fmt::format("[ECHO] excerpt failed: {}", source.error));
        remove_excerpt();
        return 1;
    }
    // No kept lines means that `newest` still equals the cursor, so there is nothing to record and
    // `claude` is not started.
    if (source.kind == ExcerptSource::Kind::Missing || source.counts.lines == 0) {
        remove_excerpt();
        return 0;
    }

    // From here on `transcript` and `excerpt` both hold a value: without either, the source is
    // Missing or IoErr and the run has returned above.
    const fs::path psyche = tracked_root();
    PreparedCommand command = build_haiku_command(psyche, path_to_utf8(psyche), path_to_utf8(transcript->parent_path()));
    command.options.stdin_text = compose_echo_prompt(build_current_context_blocks(args.self_id), path_to_utf8(*excerpt));
    // A run killed meanwhile takes its `claude` along.
    command.options.lifetime = ChildLifetime::ends_with_caller;
    auto run = spawn_capture_with_deadline(command.program, command.args, ECHO_CLAUDE_LIMIT, command.options);
    // Not earlier, as the child reads the excerpt by its path while it runs; not later, so that
    // none of the returns below can leave it behind.
    remove_excerpt();
    if (!run) {
        log(fmt::format("[ECHO] claude could not be started: {}", run.error().message));
        return 1;
    }
    // Checked before the exit code, which says nothing useful about a child that was killed or
    // could not be waited for. These failures leave the cursor where it was.
    if (run->timed_out || run->wait_error) {
        log(run->timed_out ? fmt::format("[ECHO] claude killed after {} s", ECHO_CLAUDE_LIMIT.count())
                           : fmt::format("[ECHO] waiting for claude failed: {}", run->wait_error->message));
        return 1;
    }
    if (run->output.exit_code != 0) {
        log(fmt::format("[ECHO] claude failed: exit={} stderr={}", run->output.exit_code,
                        first_line_capped(utf8_lossy(run->output.stderr_text), 200)));
        return 1;
    }
    // An empty list passes here: nothing is dispatched, yet the run succeeds and the cursor moves
    // past the lines that held nothing new.
    const auto briefs = read_briefs(run->output.stdout_text);
    if (!briefs) {
        log("[ECHO] claude's reply holds no result; nothing delivered");
        return 1;
    }

    const std::string time_text = now_local_iso();
    const Stamp stamp = resolve_self_project_stamp(args.self_id);
    SystemCommuneDeliverer deliverer;
    dispatch_commune_markers(args.self_id, args.psyche_id, *briefs, time_text, stamp,
                             args.forward_to_self ? ForwardToSelf::yes : ForwardToSelf::no, deliverer);
    // Uses the same rule as dispatch_commune_markers, which skips empty briefs. It counts briefs
    // sent out, not deliveries that arrived.
    const auto dispatched = std::count_if(briefs->begin(), briefs->end(), [](const auto& b) { return !b.empty(); });
    log(fmt::format("[ECHO] dispatched {} briefs (forward_to_self={})", dispatched, args.forward_to_self));
    // One failure is enough to keep the cursor, so the next run distils the whole window again,
    // including lines whose briefs did arrive.
    if (deliverer.failures() > 0) {
        log(fmt::format("[ECHO] {} deliveries failed; the cursor stays for the next run", deliverer.failures()));
        return 1;
    }
    // Moves to the newest line taken and not to `start`. With a cursor of 100, lines at 105 and
    // 120 and a start of 130, it becomes 120, so a line stamped 125 that reached the transcript
    // after it was read is still picked up next time.
    if (newest > cursor) write_last_commune_epoch(args.self_id, static_cast<std::uint64_t>(newest));
    agent_ids::bump_project_local(args.self_id, agent_ids::BumpKind::EchoCommune);
    return 0;
}

}  // namespace talvo
