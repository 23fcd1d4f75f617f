/*
 * Runs the context commands of the live command line, turning each result into a status line or
 * payload on success and an error line with exit status 1 on failure. The download may go without
 * an id, in which case own_agent_id finds the agent through the calling session's perch; the other
 * two commands need the id given.
 */
#include "live/context_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"
#include "common/context/context_download.hpp"
#include "common/context/context_pending.hpp"
#include "common/records/perch_process.hpp"
#include "common/records/perches.hpp"
#include "commands/session_perch.hpp"

namespace talvo {

std::optional<std::string> own_agent_id() {
    const auto perch_id = find_own_perch();
    if (!perch_id) return std::nullopt;
    for (const auto& perch : enumerate_perches())
        if (perch.id == *perch_id) return perch_process_ids(perch.id, perch.path).agent_id;
    // Reached when the perch is not among the listed ones, for example because its record does not
    // read. The perch id itself then serves as the agent id.
    return perch_id;
}

int run_psyche_download(const std::optional<std::string>& self_id) {
    std::string agent_id;
    if (self_id) {
        // An id that fails validation is refused inside download_payload before anything is read,
        // and answers with the same no-context token that callers look for.
        agent_id = *self_id;
    } else if (auto own = own_agent_id()) {
        agent_id = std::move(*own);
    } else {
        print_err_line(fmt::format("{}no active perch belongs to this session", NO_PERCH_PREFIX));
        return 1;
    }
    const auto payload = download_payload(agent_id);
    if (!payload) {
        print_err_line(no_context_token(agent_id));
        return 1;
    }
    // Written by length and without an added newline, so the payload arrives byte for byte, zero
    // bytes included.
    std::fwrite(payload->data(), 1, payload->size(), stdout);
    std::fflush(stdout);
    return 0;
}

int run_amend_signoff(const std::string& self_id, const std::vector<std::string>& words) {
    // The words "done", "for", "now" become "done for now"; an empty list becomes an empty text,
    // which amend_signoff_result has to judge.
    const auto done = amend_signoff_result(self_id, fmt::format("{}", fmt::join(words, " ")));
    if (!done) {
        print_err_line(done.error().message);
        return 1;
    }
    talvo_status("✎", fmt::format("AMENDED:{}", self_id));
    return 0;
}

int run_suppress_drift(const std::string& self_id, const std::string& project) {
    if (auto done = suppress_drift_result(self_id, project); !done) {
        print_err_line(done.error().message);
        return 1;
    }
    talvo_status("✔", fmt::format("DRIFT_SUPPRESSED:{}:{}", self_id, project));
    return 0;
}

}  // namespace talvo
