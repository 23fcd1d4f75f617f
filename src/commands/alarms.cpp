/*
 * Keeps an agent's timed alarms in a JSON list file and sends the due ones to that agent's spool.
 * A new alarm goes through parse_time_spec and resolve_body for its time and text, then through
 * add_alarm, which rereads and rewrites the file under its lock. A listening process holds an
 * AlarmCache: refresh_alarm_cache loads it, and drain_due_into_cache uses it to see whether a
 * drain is worthwhile, then takes the lock and fires from the file itself. Firing comes before
 * removal, and the cache remembers removals that could not be written.
 */
#include "commands/alarms.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/base/console.hpp"
#include "platform/decimal.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/base/json.hpp"
#include "common/base/list_file.hpp"
#include "common/records/paths.hpp"
#include "common/base/text.hpp"
#include "common/fabric/spool.hpp"
#include "common/base/time_texts.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {

namespace {

// The spec is shown as the caller holds it: relative_seconds passes it without the leading plus,
// parse_time_spec with it.
Result<std::int64_t> too_large(std::string_view spec) {
    return fail(fmt::format("time spec '{}' is out of range", spec));
}

// Turns the part after the plus into seconds, splitting at the first 'h'. "1h30m" gives 3600 +
// 1800 = 5400, "2h" gives 7200 and "30m" gives 1800. Each multiplication and addition is checked,
// so a huge number yields an error instead of a wrapped time.
Result<std::int64_t> relative_seconds(std::string_view r) {
    std::int64_t total = 0;
    const auto h = r.find('h');
    if (h != std::string_view::npos) {
        const auto hours = parse_signed_decimal(r.substr(0, h));
        if (!hours) return fail(fmt::format("invalid hours in '{}'", r));
        if (__builtin_mul_overflow(*hours, 3600, &total)) return too_large(r);
        const std::string_view m = r.substr(h + 1);
        if (m.empty()) return total;
        // Minutes after the hours need their unit too: "1h30" is refused, not read as 90 minutes.
        if (!m.ends_with('m'))
            return fail(fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", r));
        const auto minutes = parse_signed_decimal(m.substr(0, m.size() - 1));
        if (!minutes) return fail(fmt::format("invalid minutes in '{}'", r));
        std::int64_t extra = 0;
        if (__builtin_mul_overflow(*minutes, 60, &extra) || __builtin_add_overflow(total, extra, &total)) return too_large(r);
        return total;
    }
    if (!r.ends_with('m'))
        return fail(fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", r));
    const auto minutes = parse_signed_decimal(r.substr(0, r.size() - 1));
    if (!minutes) return fail(fmt::format("invalid minutes in '{}'", r));
    if (__builtin_mul_overflow(*minutes, 60, &total)) return too_large(r);
    return total;
}

// Checks the fixed length and separators first, so the substrings below stay within the text.
// Gives nothing, instead of an error, so that parse_time_spec can word the refusal.
std::optional<CivilTime> parse_naive(std::string_view s) {
    // Exactly YYYY-MM-DDTHH:MM:SS.
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        const auto v = parse_unsigned_decimal(s.substr(at, n));
        if (!v) return std::nullopt;
        // At most four characters are read, so the value is at most 9999 and fits an int.
        return static_cast<int>(*v);
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // The shape alone would let 2026-02-30 through. A second of 60 is refused as well, so a leap
    // second cannot be given in this form.
    if (!is_calendar_date(*y, *mo, *d) || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
    return CivilTime{*y, *mo, *d, *h, *mi, *se};
}

// An empty text counts as blank. Only the six ASCII white-space characters are looked at, so other
// Unicode spaces count as content.
bool is_blank(std::string_view s) {
    for (const char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

// Used for trace lines; writing the message as JSON escapes line breaks, which keeps the listing
// on one line.
std::string debug_listing(const std::vector<PulseEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", entries[i].epoch, dump_compact(Json(entries[i].message)));
    }
    return out + "]";
}

// The list as its file holds it, or why it holds none.
struct ListRead {
    // The states are kept apart because callers treat them differently: add_alarm starts a new
    // list for a missing file, moves an unreadable one aside, and gives up on a failed read, since
    // the file may still hold a good list.
    enum class State { missing, list, unreadable, failed } state = State::missing;
    std::vector<PulseEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;
    std::string reason;
};

ListRead read_list(const std::filesystem::path& path) {
    ListRead out;
    // The time is taken before the content, so a rewrite between the two calls leaves an older
    // time beside newer entries, not a newer time beside old ones.
    if (auto t = file_mtime(path)) out.mtime = *t;
    auto text = read_record_file(path);
    if (!text) {
        const ReadRefusal kind = text.error().kind;
        out.state = kind == ReadRefusal::missing ? ListRead::State::missing
                    : reads_as_malformed(kind)   ? ListRead::State::unreadable
                                                 : ListRead::State::failed;
        // The file can vanish after its time was taken. Clearing the time keeps "missing" and "no
        // time" in step, which the drain relies on to tell whether a cache came from a file.
        if (out.state == ListRead::State::missing) out.mtime.reset();
        out.reason = text.error().error.message;
        return out;
    }
    auto doc = parse_json_dropping_duplicates(*text);
    if (!doc || !doc->is_array()) {
        out.state = ListRead::State::unreadable;
        out.reason = doc ? "not a JSON array" : doc.error().message;
        return out;
    }
    out.state = ListRead::State::list;
    for (const auto& item : *doc) {
        // Elements skipped in this loop are not reported, and since a store writes the entries
        // read here, they disappear from the file at the next rewrite.
        if (!item.is_object()) continue;
        auto epoch = item.find("epoch");
        auto message = item.find("message");
        if (epoch == item.end() || message == item.end() || !message->is_string()) continue;
        auto value = json_as_i64(*epoch);
        if (!value) continue;
        out.entries.push_back({*value, message->get<std::string>()});
    }
    return out;
}

// Removes one occurrence of each of `gone` from the list.
void remove_each_once(std::vector<PulseEntry>& list, const std::vector<PulseEntry>& gone) {
    for (const auto& entry : gone) {
        // Matches on both time and message. If the list holds two equal entries and one is gone,
        // the other stays and can still fire.
        const auto it = std::find(list.begin(), list.end(), entry);
        if (it != list.end()) list.erase(it);
    }
}

// Replaces the whole list, so the entries should come from a read made under the same hold of the
// lock; otherwise an alarm added in between would be overwritten.
Status store_list(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
    return atomic_write_string(path, alarm_list_text(entries), Durability::synced);
}

// The drain waits only briefly for the lock: the poll has connections to serve, and a drain that
// cannot have the lock fires nothing and is tried again on the next turn.
constexpr std::chrono::milliseconds DRAIN_LOCK_WAIT{250};

}  // namespace

std::int64_t now_secs() {
    return unix_now_or_stop();
}

// Tries the relative form, then a time with a zone, then a local time. A relative time counts from
// the clock read at the start: with now at 1000, "+30m" gives 2800.
Result<std::int64_t> parse_time_spec(std::string_view spec) {
    const std::int64_t now = now_secs();
    if (spec.starts_with('+')) {
        auto secs = relative_seconds(spec.substr(1));
        if (!secs) return secs;
        std::int64_t epoch = 0;
        if (__builtin_add_overflow(now, *secs, &epoch)) return too_large(spec);
        return epoch;
    }
    if (auto instant = parse_rfc3339(spec)) return *instant;
    const auto fields = parse_naive(spec);
    if (!fields)
        return fail(fmt::format(
            "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)", spec));
    const auto instants = local_instants(*fields);
    // A clock change can make a local time occur twice or not at all. Both cases are refused with
    // the same message, so no instant is picked silently.
    if (instants.size() != 1) return fail(fmt::format("ambiguous local datetime '{}'", spec));
    return *instants.begin();
}

Result<std::string> resolve_body_from(const std::vector<std::string>& words,
                                      const std::optional<std::string>& message_file,
                                      const Result<std::string>& stdin_text) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) joined += ' ';
        joined += words[i];
    }
    // The blank test only decides whether the words count; the text is returned untrimmed. Words
    // that count win even when a message file is given.
    if (!is_blank(joined)) return joined;
    if (message_file) {
        auto text = read_file(utf8_to_path(*message_file));
        if (!text) {
            // Keeps only what follows the last ": ", because the new message names the file
            // itself: "a: b: c" becomes "c". Without that separator the whole text is used.
            const auto sep = text.error().message.rfind(": ");
            const std::string reason = sep == std::string::npos ? text.error().message : text.error().message.substr(sep + 2);
            return fail(
                fmt::format("{}cannot read message file {}: {}", NEW_ALARM_INVALID_PREFIX, *message_file, reason));
        }
        if (!is_valid_utf8(*text))
            return fail(fmt::format("{}cannot read message file {}: stream did not contain valid UTF-8",
                                               NEW_ALARM_INVALID_PREFIX, *message_file));
        // Only line ends are removed, so a file holding nothing but line ends is refused as empty,
        // while indentation and inner line breaks are kept.
        auto body = strip_trailing_line_ends(std::move(*text));
        if (body.empty())
            return fail(fmt::format("{}message file {} is empty", NEW_ALARM_INVALID_PREFIX, *message_file));
        return body;
    }
    if (!stdin_text)
        return fail(fmt::format("{}stdin read failed: {}", NEW_ALARM_INVALID_PREFIX, stdin_text.error().message));
    auto body = strip_trailing_line_ends(*stdin_text);
    if (body.empty())
        return fail(
            fmt::format("{}no message body. Provide positional args, --message-file <path>, or pipe on stdin.",
                        NEW_ALARM_INVALID_PREFIX));
    return body;
}

Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<std::string>& message_file) {
    // Standard input is read only when neither the words nor a file can give the body.
    std::string joined;
    // Joined without blanks, unlike in resolve_body_from; that is enough here, since added blanks
    // could not change the outcome of the blank test.
    for (const auto& w : words) joined += w;
    // The empty string stands in for standard input and is not looked at, because the words or the
    // file settle the result first. Reading here could leave the command waiting on a terminal.
    if (!is_blank(joined) || message_file) return resolve_body_from(words, message_file, std::string());
    auto input = read_standard_input();
    // Failures are passed along as the input's value, so resolve_body_from words them with the
    // same prefix as its other errors.
    if (!input) return resolve_body_from(words, message_file, std::unexpected(input.error()));
    if (!is_valid_utf8(*input))
        return resolve_body_from(words, message_file, fail("stream did not contain valid UTF-8"));
    return resolve_body_from(words, message_file, *input);
}

// Goes by telltale path beginnings and fragments, after skipping leading white space. "C:/Program
// Files/Git/x" matches at once; "C:/work/GSD-plan" matches through the lower-cased copy;
// "C:/work/notes" matches nothing and is accepted as an ordinary body.
bool is_msys_mangled(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.size() > 2 && is_letter(text[0]) && text[1] == ':' && text[2] == '/') {
        const std::string_view rest = text.substr(3);
        if (rest.starts_with("Program Files/Git/")) return true;
        std::string lower(rest);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower.find("gsd-") != std::string::npos || lower.find("/qel:") != std::string::npos ||
            lower.find("/claude") != std::string::npos)
            return true;
    }
    for (const char* prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (text.starts_with(prefix)) return true;
    return false;
}

std::filesystem::path alarm_file_path(std::string_view agent_id) { return pulse_dir() / fmt::format("{}.json", agent_id); }

// Folds missing, unreadable and failed reads into an empty list, so a caller that must tell them
// apart needs read_list.
LoadedAlarms load_with_mtime(const std::filesystem::path& path) {
    auto read = read_list(path);
    return LoadedAlarms{std::move(read.entries), read.mtime};
}

Result<std::size_t> add_alarm(const std::filesystem::path& path, const PulseEntry& entry) {
    // Taken before the read and held until the new list is stored, so two processes adding at once
    // cannot each write a list without the other's entry.
    auto lock = lock_list(path);
    if (!lock) return std::unexpected(lock.error());
    auto current = read_list(path);
    // Stops before anything is written: starting from an empty list here would replace alarms that
    // merely could not be read this time.
    if (current.state == ListRead::State::failed) return fail(current.reason);
    if (current.state == ListRead::State::unreadable) {
        if (auto moved = move_aside_unreadable(path, current.reason, "[alarms]"); !moved)
            return std::unexpected(moved.error());
        current.entries.clear();
    }
    current.entries.push_back(entry);
    if (auto stored = store_list(path, current.entries); !stored) return std::unexpected(stored.error());
    return current.entries.size();
}

std::string alarm_list_text(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) return "[]";
    Json list = Json::array();
    for (const auto& e : entries) {
        Json item = Json::object();
        item["epoch"] = e.epoch;
        item["message"] = e.message;
        list.push_back(std::move(item));
    }
    return dump_pretty(list);
}

void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries) {
    (void)store_list(path, entries);
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
    const std::int64_t now = now_secs();
    std::optional<std::int64_t> best;
    // An entry due exactly now is passed over, since it is for the drain to fire. With now at 100
    // and times 90, 100, 130 and 110, the result is 110.
    for (const auto& e : entries)
        if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
    return best;
}

Status fire_alarm(const PulseEntry& entry, std::string_view target_id) {
    // Read for each entry, so alarms fired in one drain can carry different fired times.
    const std::string fired = now_local_iso();
    const std::string due = format_local_iso(entry.epoch);
    if (trace::enabled()) print_err_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, due, entry.message));
    const std::string body = fmt::format("TIMED PULSE (target={}; fired={}): {}", due, fired, entry.message);
    const auto root = talvery_dir();
    try {
        auto inserted = spool_message(target_id, target_id, body, root);
        if (!inserted)
            return fail(
                fmt::format("[FIRE-ERROR] spool write failed for {}: {}", target_id, inserted.error().message));
        if (trace::enabled()) print_err_line(fmt::format("[FIRE] spooled to {}", target_id));
        return {};
    } catch (...) {
        // Anything thrown while spooling becomes an ordinary failure, so one bad entry does not
        // end the loop in fire_expired_inline.
        return fail(fmt::format("[FIRE-PANIC] {}: Any {{ .. }}", target_id));
    }
}

FireOutcome fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view target_id) {
    // One clock reading serves the whole list. With now at 100, entries at 90 and 100 are fired
    // and one at 101 remains, all in list order.
    const std::int64_t now = now_secs();
    FireOutcome out;
    for (const auto& e : entries) {
        if (e.epoch > now) {
            out.remaining.push_back(e);
        } else if (auto stored = fire_alarm(e, target_id); stored) {
            out.fired.push_back(e);
        } else {
            // Not stored, so not fired: it stays due and the next drain tries it again.
            out.remaining.push_back(e);
            out.failures.push_back(std::move(stored.error().message));
        }
    }
    return out;
}

void refresh_alarm_cache(AlarmCache& cache, const std::filesystem::path& path) {
    // File times are too coarse to tell two quick rewrites apart, and the list is small: read it.
    auto loaded = load_with_mtime(path);
    cache.entries = std::move(loaded.entries);
    cache.mtime = loaded.mtime;
    // The file may still hold entries that were fired but not removed; without this, a reload
    // would bring them back as due.
    remove_each_once(cache.entries, cache.unremoved);
}

// Works in two stages: the cache decides cheaply whether there is anything to do, then the file is
// read under the lock and decides what fires. Most of the early returns leave the cache as it is
// for the next call.
void drain_due_into_cache(AlarmCache& cache, std::string_view target_id, const std::filesystem::path& path) {
    const bool tracing = trace::enabled();
    if (tracing) print_err_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.entries.size()));
    // An empty cache is not enough to stop: fired entries still waiting to be removed from the
    // file need another attempt at the write.
    if (cache.entries.empty() && cache.unremoved.empty()) {
        if (tracing) print_err_line("[DRAIN-DEBUG] cache empty, returning early");
        return;
    }
    // Used only for the early check and the trace. fire_expired_inline reads the clock again, so
    // an alarm that falls due during the wait for the lock is fired too.
    const std::int64_t now = now_secs();
    if (tracing)
        print_err_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, debug_listing(cache.entries)));
    const bool any_due =
        std::any_of(cache.entries.begin(), cache.entries.end(), [now](const PulseEntry& e) { return e.epoch <= now; });
    if (!any_due && cache.unremoved.empty()) {
        if (tracing) print_err_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.entries.size()));
        return;
    }

    // What fires is decided under the list's lock from the file as it is now, so an alarm that
    // another process adds meanwhile is neither lost by the write-back nor fired twice.
    auto lock = lock_list(path, DRAIN_LOCK_WAIT);
    // A time-out only means that another process held the lock for the whole wait, so it is
    // printed only when tracing. The entries stay cached and due.
    if (!lock) {
        if (tracing || (lock.error().sys_errno != ETIMEDOUT && !cache.lock_warned))
            print_err_line(
                fmt::format("[FIRE-ERROR] alarm list {} not drained: {}", path_to_utf8(path), lock.error().message));
        cache.lock_warned = true;
        return;
    }
    auto current = read_list(path);
    std::vector<PulseEntry> list;
    switch (current.state) {
        case ListRead::State::list:
            list = std::move(current.entries);
            break;
        case ListRead::State::missing:
            // A cache that never came from a file is the list itself; otherwise the file is gone.
            if (!cache.mtime) list = cache.entries;
            break;
        case ListRead::State::unreadable:
        case ListRead::State::failed:
            // Never overwritten here: the next new-alarm moves an unreadable file aside.
            cache.entries.clear();
            cache.mtime = current.mtime;
            return;
    }
    // Entries fired earlier whose removal did not reach the file do not fire again.
    remove_each_once(list, cache.unremoved);
    // Fires before the file is rewritten, so a process that ends between the two steps leaves the
    // alarm in the file instead of losing it.
    auto outcome = fire_expired_inline(list, target_id);
    for (const auto& line : outcome.failures)
        if (std::find(cache.fire_reports.begin(), cache.fire_reports.end(), line) == cache.fire_reports.end())
            print_err_line(line);
    // Replaced only after the comparison, and by this drain's lines alone, so a failure that stops
    // and later returns is printed again.
    cache.fire_reports = std::move(outcome.failures);
    if (tracing)
        print_err_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired.size(), outcome.remaining.size()));
    // When nothing was fired and no removal is outstanding, the file is already right, even if
    // some firings failed, and is not rewritten.
    if (!outcome.fired.empty() || !cache.unremoved.empty()) {
        if (store_list(path, outcome.remaining)) {
            // The list just stored was already stripped of these entries before firing, so the
            // successful write settles the earlier removals as well.
            cache.unremoved.clear();
        } else {
            // Added to the earlier ones, not put in their place: with A outstanding and B fired
            // now, the file still holds both, and both must be held back next time.
            cache.unremoved.insert(cache.unremoved.end(), outcome.fired.begin(), outcome.fired.end());
        }
    }
    // Also drops alarms that were cached from a file that has since been deleted, because the list
    // is then empty.
    cache.entries = std::move(outcome.remaining);
    // The rewrite changed the file's time, so it is read again. If there is no file, clearing the
    // time makes the next drain treat the cache itself as the list.
    if (auto t = file_mtime(path)) cache.mtime = *t;
    else cache.mtime.reset();
}

}  // namespace talvo
