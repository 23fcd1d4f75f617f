// The perch listings: `list` and `list-working`.
//
// Terse form, one line per perch, "{TAG}:{id}":
//   TAG is the perch's state in upper case ("LISTENER", "LIVE", "PSYCHE", "WORKING", ...) for an
//   online perch and "OFFLINE" for an offline one. The nested perches of a listed Self follow it,
//   indented by two blanks; nested perches whose Self is not listed come last, unindented, with
//   "ORPHAN-" before their tag ("ORPHAN-PSYCHE:g-psyche"). Perches are sorted by id.
// Verbose form: each perch's line is followed, indented two blanks further, by
//   "info.json: {the record as stored, compact}" and "pending: {pending messages in its spool}".
#pragma once

#include <string>
#include <vector>

#include "common/records/list_filter.hpp"
#include "platform/error.hpp"

namespace talvo {

enum class ListDetail { terse, verbose };
enum class HereFilter { off, on };
// Which Self perches a listing takes: every one, or only live agents (`live list`), whose
// Psyche and workers follow them.
enum class SelfKind { any, live_agents };

struct ListOptions {
    ListMode mode = ListMode::Online;
    HereFilter here = HereFilter::off;
    ListDetail detail = ListDetail::terse;
    SelfKind selves = SelfKind::any;
};

// The whole listing text for standard output (empty when nothing is listed).
std::string list_perches(const ListOptions& options);

// One "WORKING:{id}" line per working perch that still has its `ready` marker, sorted by id;
// with an agent id only the workers in that agent's nested folder. The agent id must already
// have passed validate_agent_id.
std::string list_working_perches(const std::optional<std::string>& agent_id);

}  // namespace talvo
