/*
 * Hands an agent's context update to its Psyche and records that it was handed over.
 * commune_result checks the id and body, builds the envelope, and then picks a route: delivery
 * when psyche_is_reachable agrees, the spool when only perch_info_exists does, an error otherwise.
 * The commune epoch and the project entry are updated last, because they must reflect only
 * communes that were delivered or spooled.
 */
#include "live/commune.hpp"

#include <exception>

#include <fmt/format.h>

#include "common/base/error_prefixes.hpp"
#include "common/base/time_texts.hpp"
#include "common/context/stamp.hpp"
#include "common/fabric/delivery.hpp"
#include "common/fabric/spool.hpp"
#include "common/records/agent_id.hpp"
#include "common/records/agent_ids.hpp"
#include "common/records/history.hpp"
#include "common/records/paths.hpp"
#include "common/records/perch.hpp"
#include "common/records/perches.hpp"
#include "live/envelopes.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// Hands the commune over; a failure raised inside the hand-over is a failed hand-over, never the
// end of the command.
template <class HandOver>
Status guarded_hand_over(HandOver&& hand_over) {
    try {
        return hand_over();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unexpected failure");
    }
}
}  // namespace

bool psyche_is_reachable(std::string_view psyche_id) {
    if (!validate_agent_id(psyche_id)) return false;
    const fs::path perch = perch_dir(psyche_id);
    if (!perch_ready(perch)) return false;
    const auto record = read_perch_record(perch);
    if (!record || !record->pid.is_number()) return true;
    if (is_process_alive(*record->pid.as_number())) return true;
    // A dead pid is not the final word: a living parent_pid still makes the Psyche reachable. With
    // no parent_pid either, the answer is false.
    return record->parent_pid && is_process_alive(*record->parent_pid);
}

bool perch_info_exists(std::string_view perch_id) {
    if (!validate_agent_id(perch_id)) return false;
    std::error_code ec;
    if (fs::is_regular_file(info_file(perch_id), ec)) return true;
    // The length test keeps the agent part from being empty. "ada-psyche" has 10 characters, less
    // 7 for the suffix, which leaves "ada"; a bare "-psyche" stops here.
    if (perch_id.size() <= PSYCHE_SUFFIX.size() || !perch_id.ends_with(PSYCHE_SUFFIX)) return false;
    const auto agent = perch_id.substr(0, perch_id.size() - PSYCHE_SUFFIX.size());
    return fs::is_regular_file(info_file_at(nested_perch_dir(agent, perch_id)), ec);
}

Result<CommuneOutcome> commune_result(std::string_view agent_id, std::string_view body) {
    if (auto valid = validate_agent_id(agent_id); !valid) return fail("INVALID_ID: " + valid.error().message);
    const std::string_view trimmed = trim_unicode_space(body);
    if (trimmed.empty()) return fail("empty commune body");
    const std::string psyche_id = std::string(agent_id) + std::string(PSYCHE_SUFFIX);
    const std::string envelope = commune_envelope(format_timestamp(), event_attrs(stamp()), trimmed);

    bool live = false;
    Status handed;
    // A Psyche whose `ready` remains but whose processes are gone fails this test and falls
    // through to the spool, provided it has a record.
    if (perch_ready(perch_dir(psyche_id)) && psyche_is_reachable(psyche_id)) {
        // The guard turns an exception from the delivery into a failed status, so it ends in the
        // same SPOOL_FAILED error as an ordinary refusal.
        handed = guarded_hand_over([&] { return deliver_body_anonymous(psyche_id, envelope); });
        live = true;
    } else if (perch_info_exists(psyche_id)) {
        handed = guarded_hand_over([&] { return spool_message(psyche_id, "", envelope, talvery_dir()); });
    } else {
        return fail(fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche_id));
    }
    // Neither pushed nor stored: the cursor stays where the last commune that reached the Psyche left it.
    if (!handed) return fail(fmt::format("{}{}: {}", SPOOL_FAILED_PREFIX, psyche_id, handed.error().message));
    write_last_commune_epoch_now(agent_id);
    agent_ids::bump_project_local(agent_id, agent_ids::BumpKind::Commune);
    return CommuneOutcome{psyche_id, live};
}

}  // namespace talvo
