/*
 * Builds the one-line EVENT texts sent to a Psyche and the labels for slice write results. Bodies
 * are escaped here, so callers pass them raw; escaping them beforehand would encode them twice.
 * The stamp attributes go in as they are and must already be escaped and start with a blank, since
 * none is put before them.
 */
#include "live/envelopes.hpp"

#include <fmt/format.h>

#include "common/fabric/event_lines.hpp"
#include "commands/echo_commune.hpp"

namespace talvo {

std::string commune_envelope(std::string_view timestamp, std::string_view stamp_attrs, std::string_view body) {
    return fmt::format(R"(<EVENT type="commune" timestamp="{}"{}>{}</EVENT>)", timestamp, stamp_attrs,
                       event_body_escape(body));
}

std::string init_signoff_envelope(std::string_view timestamp, std::string_view stamp_attrs,
                                  std::string_view context_blocks, const std::optional<std::string>& final_commune) {
    // Only the inserted parts are escaped. The <br> marks of the fixed text stay outside the call,
    // so they remain line breaks while a "<br>" inside the context counts as content.
    std::string body = "Signoff initiated by Self<br><br>" + event_body_escape(context_blocks);
    if (final_commune) body += "<br><br>FINAL COMMUNE:<br>" + event_body_escape(*final_commune);
    return fmt::format(R"(<EVENT type="init_signoff" timestamp="{}"{}>{}</EVENT>)", timestamp, stamp_attrs, body);
}

std::string compose_init_signoff_payload(std::string_view agent_id, std::string_view timestamp, const Stamp& stamp,
                                         const std::optional<std::string>& final_commune) {
    return init_signoff_envelope(timestamp, event_attrs(stamp), build_current_context_blocks(agent_id), final_commune);
}

std::string latent_signoff_envelope(std::string_view from, std::string_view written_at, std::string_view cleared_from,
                                    std::string_view body) {
    // All three attribute values are escaped here, written_at included, unlike the timestamp of
    // the other envelopes, which is inserted as given.
    return fmt::format(R"(<EVENT type="latent signoff" from="{}" written_at="{}" cleared_from="{}">{}</EVENT>)",
                       event_attr_escape(from), event_attr_escape(written_at), event_attr_escape(cleared_from),
                       event_body_escape(body));
}

std::string slice_state_label(const SliceWriteState& state) {
    switch (state.kind) {
        case SliceWriteState::Kind::Written:
            return "written";
        case SliceWriteState::Kind::SkippedNoSlice:
            return "skipped(no-slice)";
        case SliceWriteState::Kind::SkippedNoProjectName:
            return "skipped(no-project-name)";
        case SliceWriteState::Kind::IoError:
            // Leaves the switch for the return below it, the only label that carries the state's
            // message.
            break;
    }
    return fmt::format("io-error({})", state.message);
}

}  // namespace talvo
