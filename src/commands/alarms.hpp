// Timed alarms: one-shot reminders an agent schedules for itself.
//
// Alarm list file: HOMEDIR/pulses/{agent}.json, a pretty JSON array of {"epoch": i64, "message": text}
// in list order ("[]" when empty, no final line feed). Reading is lenient: a file that cannot be
// read as a list (it does not parse, is no array, is not a regular file or is above 1 MiB) is an
// empty list, and elements that are not {integer epoch, string message} are dropped, an element
// holding a duplicated key among them. Writes replace the file through a temporary sibling and a
// rename, then flush it. `new-alarm` and the poll's drain change the list only while they hold its
// lock ("{agent}.json.lock" beside it), and a file that does not read as a list is moved aside
// ("{agent}.json.unreadable-{unix seconds}"), never overwritten. A due entry (epoch <= now) is
// fired by spooling
//   "TIMED PULSE (target={due}; fired={now}): {message}"
// into the agent's own spool with the agent itself as sender; both times are local
// "%Y-%m-%dT%H:%M:%S%:z". An entry leaves the list only once its firing is stored: one whose
// spool write fails stays due and is fired again by the next drain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace talvo {

struct PulseEntry {
    std::int64_t epoch = 0;
    std::string message;
    bool operator==(const PulseEntry&) const = default;
};

// The in-memory list of a listening perch, with the file time it was loaded at.
struct AlarmCache {
    std::vector<PulseEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;
    // Fired entries that a failed write-back left in the file; they never fire again.
    std::vector<PulseEntry> unremoved;
    // A lock failure other than a time-out was reported once.
    bool lock_warned = false;
    // The failure lines of the last drain: a firing that keeps failing the same way is reported once.
    std::vector<std::string> fire_reports;
};

// Whole UNIX seconds; stops the process with "System clock before UNIX epoch" before 1970.
std::int64_t now_secs();

// "+30m", "+2h", "+1h30m" (relative, signed numbers allowed) or an RFC 3339 time with a zone, or a
// local "%Y-%m-%dT%H:%M:%S". The error's message is the text to show.
Result<std::int64_t> parse_time_spec(std::string_view spec);

// The words joined by blanks when they hold anything but white space; else the message file;
// else standard input (trailing CR/LF removed). Errors begin with "NEW-ALARM-INVALID:".
Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<std::string>& message_file);
// As resolve_body, with standard input given as text (tests and callers that read it themselves).
Result<std::string> resolve_body_from(const std::vector<std::string>& words,
                                      const std::optional<std::string>& message_file,
                                      const Result<std::string>& stdin_text);

// A body that an MSYS-style shell rewrote from a POSIX-looking path into a Windows path.
bool is_msys_mangled(std::string_view text);

// HOMEDIR/pulses/{id}.json; the id must already be validated.
std::filesystem::path alarm_file_path(std::string_view agent_id);

struct LoadedAlarms {
    std::vector<PulseEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;
};
LoadedAlarms load_with_mtime(const std::filesystem::path& path);
// The file text for a list: "[]" or the pretty array.
std::string alarm_list_text(const std::vector<PulseEntry>& entries);
// Never reports: a failed write leaves the old file in place. Takes no lock (its callers hold it).
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);
// Appends the entry to the list file under the list's lock (a file that does not read as a list
// is moved aside first). Returns the number of entries the list then holds; on failure nothing
// was written.
Result<std::size_t> add_alarm(const std::filesystem::path& path, const PulseEntry& entry);

std::optional<std::int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

struct FireOutcome {
    // The entries not yet due and, in their places, the due ones whose firing was not stored.
    std::vector<PulseEntry> remaining;
    std::vector<PulseEntry> fired;
    // One report line for each entry whose firing was not stored.
    std::vector<std::string> failures;
};
// Fires every due entry of the list (the list itself is not changed). Prints trace lines only.
FireOutcome fire_expired_inline(const std::vector<PulseEntry>& entries, std::string_view target_id);
// Spools the alarm text for one entry. Succeeds once the row is stored; otherwise gives the line
// that reports why: "[FIRE-ERROR] spool write failed for {id}: {reason}", or "[FIRE-PANIC] {id}:
// Any { .. }" for a failure raised inside the write. Prints trace lines only.
Status fire_alarm(const PulseEntry& entry, std::string_view target_id);

// Loads the cache from the list file again.
void refresh_alarm_cache(AlarmCache& cache, const std::filesystem::path& path);
// When the cache holds a due entry: under the list's lock, fires the due entries of the file as it
// is now (of the cache when no file was ever loaded) and writes the rest back, so an alarm added
// by another process meanwhile is kept and every alarm fires once. The cache becomes the rewritten
// list. Without the lock (held elsewhere for long) nothing fires; the next drain tries again. An
// entry whose firing was not stored stays in the file and the cache, due, for the next drain; its
// failure is printed on standard error unless the previous drain printed the same line.
void drain_due_into_cache(AlarmCache& cache, std::string_view target_id, const std::filesystem::path& path);

}  // namespace talvo
