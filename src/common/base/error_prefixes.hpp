// The tokens that begin this system's error texts. Callers, scripts and sessions match them by
// prefix, so each is written once here, with the blank that follows it where the texts always
// have one. "INVALID_ID:" and "NO-CONTEXT:" take none: they are followed either directly by the
// value ("INVALID_ID:{id}") or by a blank and a reason, as each text says.
#pragma once

#include <string_view>

namespace talvo {

inline constexpr std::string_view INVALID_ID_PREFIX = "INVALID_ID:";
inline constexpr std::string_view NO_PERCH_PREFIX = "NO_PERCH: ";
// The download's token; the fork command's "NO_CONTEXT:" is another one.
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";
inline constexpr std::string_view NEW_ALARM_INVALID_PREFIX = "NEW-ALARM-INVALID: ";
inline constexpr std::string_view SETUP_FAILED_PREFIX = "SETUP_FAILED: ";
inline constexpr std::string_view SPOOL_FAILED_PREFIX = "SPOOL_FAILED: ";
inline constexpr std::string_view CONTEXT_WRITE_FAILED_PREFIX = "CONTEXT_WRITE_FAILED: ";
inline constexpr std::string_view STDIN_READ_FAILED_PREFIX = "STDIN_READ_FAILED: ";
inline constexpr std::string_view EMPTY_BODY_PREFIX = "EMPTY_BODY: ";
inline constexpr std::string_view INVALID_BODY_PREFIX = "INVALID_BODY: ";
inline constexpr std::string_view NO_REPLY_PREFIX = "NO_REPLY: ";
inline constexpr std::string_view STOP_FAILED_PREFIX = "STOP_FAILED: ";
// A listener that was started before the last stop of its perch began, and so does not serve it.
inline constexpr std::string_view STOPPED_BEFORE_START_PREFIX = "STOPPED_BEFORE_START: ";
inline constexpr std::string_view PSYCHE_RUNNING_PREFIX = "PSYCHE_RUNNING: ";
inline constexpr std::string_view UNSAFE_FOLDER_PREFIX = "UNSAFE_FOLDER: ";
// A tracked worktree linked to another home's store, which no git command is run in.
inline constexpr std::string_view FOREIGN_WORKTREE_PREFIX = "FOREIGN_WORKTREE: ";

}  // namespace talvo
