// The envelopes that the live commands send to an agent's Psyche, and the labels of routed
// slices that they print.
//
//   <EVENT type="commune" timestamp="{ts}"{stamp}>{escaped body}</EVENT>
//   <EVENT type="init_signoff" timestamp="{ts}"{stamp}>{signoff body}</EVENT>
//
// {ts} is the caller's timestamp text as it stands (format_timestamp or a local RFC 3339 time:
// nothing in it needs escaping); {stamp} is the git stamp's envelope attributes as its renderer
// writes them (" machine=", " project=", then " branch=", " head_sha=", " head_subject=" for
// those known, each value quoted and attribute-escaped). Bodies are escaped with
// event_body_escape, so an envelope is one line and its body can never close it early.
//
// The signoff body:
//   "Signoff initiated by Self<br><br>" + escaped context blocks
//   [+ "<br><br>FINAL COMMUNE:<br>" + escaped final commune]
// The Psyche's prompt boundary decodes the body once, so the blocks and the final commune reach
// the Psyche exactly as they were, "&amp;", a literal "<br>" or "</EVENT>" included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/context/slice_write_state.hpp"
#include "common/context/stamp.hpp"

namespace talvo {

std::string commune_envelope(std::string_view timestamp, std::string_view stamp_attrs, std::string_view body);

// `context_blocks`: the agent's current-context blocks (CURRENT_LIVE_CONTEXT: ...), unescaped.
std::string init_signoff_envelope(std::string_view timestamp, std::string_view stamp_attrs,
                                  std::string_view context_blocks, const std::optional<std::string>& final_commune);

// The INIT_SIGNOFF envelope of the agent, with its current-context blocks read now
// (build_current_context_blocks) and the stamp's envelope attributes.
std::string compose_init_signoff_payload(std::string_view agent_id, std::string_view timestamp, const Stamp& stamp,
                                         const std::optional<std::string>& final_commune);

// "written", "skipped(no-slice)", "skipped(no-project-name)", "io-error({message})".
std::string slice_state_label(const SliceWriteState& state);

}  // namespace talvo
