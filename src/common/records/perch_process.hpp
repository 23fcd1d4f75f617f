// Ending the process that serves a perch.
//
// Process ids found in a perch record or a pid file are outside input, and the system recycles
// them: the id may name the user's own session, a shell or anything else by now. A recorded
// process is therefore ended only when its argument vector shows that it is this program serving
// that perch:
//   poll ...              one of its arguments is the perch's own id
//   _psyche-wrapper ...   one of its arguments is the perch's id or its agent's id
//   _spine-wrapper ...    likewise
//   _touch-wrapper ...    likewise
// run by this program (runs_own_program: the file it runs is this program's, whatever name it
// was called by; argv[0] only where that file cannot be looked at). A poll must moreover
// hold this home's listening lock of the perch (the perch directory's `.listening-ID.lock`,
// common/fabric/listener.hpp): a poll of the same perch id in another home (one this home was
// copied from, say) names the perch in its arguments just the same. A wrapper,
// a Spine or a Touch must moreover hold this home's serving lock of the perch its own arguments
// say it serves: a copy of the home copies the lock file but none of its holders. Anything else
// is left alone; kill_pid's guards (never 1, the caller or its ancestors) hold on top of this.
//
// This program's `ring` (or `ask`) that holds the perch's listening lock waits there for the reply
// to the message it sent: it takes that one message and leaves every other to its sender, which
// spools it, so it serves nobody else and is left to its reply. A process whose arguments cannot
// be read cannot be told at all: one that has begun to exit keeps its locks a moment longer than
// its arguments and the file it runs.
//
// The serving lock: `.serving-ID.lock` in the perch directory, ID the perch that the process
// serves (the Psyche's "AGENT-psyche" for `_psyche-wrapper AGENT`, the first id of
// `_spine-wrapper`, the second of `_touch-wrapper`). The process holds it shared as a HolderLock
// (platform/files.hpp: the lock names its holders) from its start for as long as it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace talvo {

// The ids by which a serving process names a perch in its arguments.
struct PerchProcessIds {
    std::string perch_id;
    std::string agent_id;  // the agent the perch belongs to; a Self is its own agent
};

// The ids of the perch of this id in this folder: the agent is the owner of the "nested" folder
// for a nested perch, the id without its "-psyche" ending for a flat Psyche perch of the older
// layout, else the perch itself.
PerchProcessIds perch_process_ids(std::string_view perch_id, const std::filesystem::path& perch);

// True when argv[0] names this program: its base name is "talvo" or the running executable's own
// file name.
bool is_own_program(std::string_view argv0);

// True when the process runs this program: the file it was started from is the running
// executable itself (a link to it, or a call under another argv[0]), is named as this program is
// (is_own_program of its path: an installed successor in another folder), or holds the running
// executable's very bytes (a copy under another name). None where that file cannot be looked at:
// the argument vector alone tells then (arguments_serve_perch, is_psyche_wrapper_command_line).
std::optional<bool> runs_own_program(std::uint32_t pid);

// True when the argument vector is this program serving the perch (see above), as far as it alone
// tells: argv[0] is_own_program. What decides for a process whose file cannot be looked at.
bool arguments_serve_perch(const std::vector<std::string>& argv, const PerchProcessIds& ids);

// The serving lock of the perch id in the perch directory `perch_root`.
std::filesystem::path serving_lock_path(std::string_view perch_id, const std::filesystem::path& perch_root);

// This process's hold on the serving lock of the perch id in this home's perch directory (made
// when missing). The id must have passed validate_perch_id.
Result<HolderLock> hold_serving_lock(std::string_view perch_id);

// True when the process holds the serving lock of the perch id in `perch_root`; false for an id
// that validate_perch_id refuses and when the lock cannot be looked at.
bool holds_serving_lock(std::uint32_t pid, std::string_view perch_id, const std::filesystem::path& perch_root);

// The perch that a wrapper's argument vector says it serves (see above); none for any other
// command line.
std::optional<std::string> served_perch_of(const std::vector<std::string>& argv);

// What end_serving_process made of a process.
enum class ServingVerdict {
    ended,         // it served the perch and was signalled
    left,          // it serves the perch neither by its arguments nor by the lock its command holds
    awaits_reply,  // this program's ring of the perch, holding its listening lock (see above)
    unreadable,    // its arguments cannot be read (it may be ending); it was left as it is
};
struct ServingProcess {
    ServingVerdict verdict = ServingVerdict::left;
    std::filesystem::path lock;  // for `ended`: the lock by whose hold it was judged (its end lets go of it)
};

// Ends the process (kill_pid) when it runs this program (runs_own_program), its arguments show
// that it serves the perch and it holds the lock that makes it this home's: for a poll
// `listening_lock` (this home's listening lock of the perch), for a wrapper, a Spine or a Touch
// the serving lock of its perch in `perch_root`. Otherwise leaves it alone and says why (a ring
// of the perch is judged by `listening_lock` too). kill_pid's error when it serves the perch but
// could not be signalled and still holds that lock (one that let go has ended by itself).
Result<ServingProcess> end_serving_process(std::uint32_t pid, const PerchProcessIds& ids,
                                           const std::filesystem::path& listening_lock,
                                           const std::filesystem::path& perch_root);

}  // namespace talvo
