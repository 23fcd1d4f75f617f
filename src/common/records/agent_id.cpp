/*
 * Checks agent ids and the wider perch ids built on them. The validate functions return a status
 * with the reason, and the accept functions pass that status on, print a refusal and reduce it to
 * true or false for commands.
 */
#include "common/records/agent_id.hpp"

#include <fmt/format.h>

#include "common/base/console.hpp"
#include "common/base/error_prefixes.hpp"

namespace talvo {

namespace {

std::unexpected<Error> invalid_agent_id(std::string_view id) {
    return fail("invalid agent_id '" + std::string(id) + "': must match [A-Za-z0-9_-]{1,64}");
}

}  // namespace

Status validate_agent_id(std::string_view id) {
    // The length is counted in bytes, which equals characters here because non-ASCII bytes are
    // refused below.
    if (id.empty() || id.size() > 64) return invalid_agent_id(id);
    for (const char c : id)
        if (!is_agent_id_char(c)) return invalid_agent_id(id);
    return {};
}

namespace {

bool accept(const Status& valid) {
    if (!valid) {
        print_err_line(fmt::format("{} {}", INVALID_ID_PREFIX, valid.error().message));
        return false;
    }
    return true;
}

// The agent id of a perch id with one of the perch endings; the id itself without one.
std::string_view perch_base(std::string_view id) {
    // One ending at most is removed: "dev-spine-psyche" gives "dev-spine".
    for (const std::string_view ending : {"-psyche", "-spine", "-touch"})
        if (id.ends_with(ending)) return id.substr(0, id.size() - ending.size());
    std::size_t digits = 0;
    while (digits < id.size() && id[id.size() - 1 - digits] >= '0' && id[id.size() - 1 - digits] <= '9') ++digits;
    // "dev-w12" has two trailing digits, and "dev-w" remains before them, so the base is "dev".
    // "dev-w" without digits stays whole.
    if (digits > 0 && id.substr(0, id.size() - digits).ends_with("-w")) return id.substr(0, id.size() - digits - 2);
    return id;
}

}  // namespace

bool accept_agent_id(std::string_view id) { return accept(validate_agent_id(id)); }

Status validate_perch_id(std::string_view id) {
    if (validate_agent_id(id)) return {};
    const std::string_view base = perch_base(id);
    // A 64-character agent id with "-psyche" has 71 characters and passes through its base.
    // Without an ending the base is the id already refused above.
    if (base.size() < id.size() && validate_agent_id(base)) return {};
    return fail("invalid perch id '" + std::string(id) +
                "': must be an agent id ([A-Za-z0-9_-]{1,64}), optionally followed by -psyche, -spine, -touch or -wN");
}

bool accept_perch_id(std::string_view id) { return accept(validate_perch_id(id)); }

}  // namespace talvo
