// Shared list files: one read-modify-write at a time, and nothing stored lost to a bad file.
//
// A list that several processes update (an agent's alarm list, the project's agent-id list) is
// read, changed and written back only while its lock is held: an exclusive flock on the file
// "{name}.lock" beside it, which stays in place. Readers take no lock: every write is an atomic
// replacement. A list file that does not read as a list at all (it does not parse, it is no list,
// it is not a regular file or it is too large) is never overwritten: it is renamed to
// "{name}.unreadable-{unix seconds}" (".1", ".2", ... appended when that name is taken) with a
// warning on standard error, and the writer then starts from an empty list.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace talvo {

// How long a writer waits for a list's lock before it gives up without writing.
inline constexpr std::chrono::milliseconds LIST_LOCK_WAIT{10000};

// "{list}.lock".
std::filesystem::path list_lock_path(const std::filesystem::path& list);

// Waits for the list's lock (at most `wait`); the lock file is created when missing.
Result<FileLock> lock_list(const std::filesystem::path& list, std::chrono::milliseconds wait = LIST_LOCK_WAIT);

// True for the refusals of read_record_file that mean "there is a file, but not a list".
bool reads_as_malformed(ReadRefusal kind);

// Renames the file to "{file}.unreadable-{unix seconds}" (".1", ".2", ... appended when that name
// is taken) and returns the new path; on failure nothing was moved.
Result<std::filesystem::path> rename_aside_unreadable(const std::filesystem::path& file);

// Renames the file aside and writes "{label} {file} does not read as a list ({reason}); moved
// aside to {aside}" to standard error. Returns the new path; on failure nothing was moved.
Result<std::filesystem::path> move_aside_unreadable(const std::filesystem::path& file, std::string_view reason,
                                                    std::string_view label);

}  // namespace talvo
