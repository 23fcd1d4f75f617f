// The Psyche wrapper's hand-off state: the facts a wrapper passes to its successor and that the
// live commands read to learn the Psyche's session id.
//
// wrapper-state.json, written pretty (two-blank indent, no final line break), all members always:
//   {
//     "session_uuid": "<host session id, empty when none is known yet>",
//     "gen": <unsigned 32-bit generation>,
//     "last_fresh_launch_epoch": <unsigned 64-bit UNIX seconds>,
//     "pulse_psyche": <boolean>
//   }
// Readers match members by name in any order and ignore unknown members; a member given twice or
// of the wrong type makes the file unreadable; a missing (or null) `pulse_psyche` reads as false.
//
// Every writer writes the flat file, the Psyche id's perch_dir joined with "wrapper-state.json".
// Readers that accept both layouts look at the file in the nested Psyche perch
// (nested_perch_dir(agent, psyche)) first and take the flat file only when it is strictly newer.
// The file is replaced atomically through a temporary sibling unique to the writing call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/json.hpp"
#include "platform/error.hpp"

namespace talvo {

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::uint64_t last_fresh_launch_epoch = 0;
    bool pulse_psyche = false;
    bool operator==(const WrapperHandoffState&) const = default;
};

Json to_json(const WrapperHandoffState& state);
Result<WrapperHandoffState> wrapper_handoff_state_from_json(const Json& value);
// Parses the file's text under the reading rules above.
Result<WrapperHandoffState> parse_wrapper_state(std::string_view text);
// The pretty text the file holds.
std::string write_wrapper_state_text(const WrapperHandoffState& state);

// The flat file of the id: perch_dir(id) / "wrapper-state.json". Creates no perch folder.
std::filesystem::path wrapper_state_path(std::string_view id);

// Replaces `target` with the state's pretty JSON. On failure the target is untouched.
Status write_atomic(const std::filesystem::path& target, const WrapperHandoffState& state);

// Creates the id's flat perch folder when missing (a failure there only shows as the write's
// error), then write_atomic to the flat file.
Status write_wrapper_state(std::string_view id, const WrapperHandoffState& state);

// Reads and parses the file, then deletes it whether it parsed or not. A missing or unreadable
// file gives none and deletes nothing; a malformed one is deleted and gives none.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path);

// Reads the id's flat file; never deletes. Missing, unreadable or malformed gives none.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view id);

// The nested file of (parent_id, child_id) when it exists, unless the flat file of child_id also
// exists and its modification time is strictly later; the flat path when the nested file is
// missing (whether or not the flat file exists). A time that cannot be read favours nested.
std::filesystem::path wrapper_state_path_resolved(std::string_view parent_id, std::string_view child_id);

// How often and how far apart the bounded wait looks for the state. When `writer_alive` is given
// and answers false, the wait reads the file once more and ends there (none, without the warning):
// a writer that has ended will publish nothing.
struct RetryPlan {
    int attempts = 80;
    std::chrono::milliseconds interval{250};
    std::function<bool()> writer_alive;
};

// Waits until the resolved file holds a state with a non-empty session_uuid: 80 attempts, 250 ms
// apart, the path resolved afresh each time, the file never deleted. On success writes
// "wrapper-state read: {ms}ms ({tag})" to standard error; after the last attempt writes
// "WARNING: wrapper-state.json missing or empty session_uuid for {self_id} after 20000ms ({tag});
// skipping row" and gives none.
std::optional<WrapperHandoffState> read_wrapper_state_with_retry(std::string_view self_id, std::string_view psyche_id,
                                                                 std::string_view tag);
// The same wait with another plan (tests); the warning names attempts x interval milliseconds.
std::optional<WrapperHandoffState> read_wrapper_state_with_retry(std::string_view self_id, std::string_view psyche_id,
                                                                 std::string_view tag, const RetryPlan& plan);

}  // namespace talvo
