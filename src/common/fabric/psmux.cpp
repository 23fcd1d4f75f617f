/*
 * Builds the program's path and yields a Psmux only if something exists there at that moment;
 * framing a message needs no Psmux.
 */
#include "common/fabric/psmux.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/records/paths.hpp"

namespace talvo {

Result<Psmux> Psmux::create() {
    auto path = bin_dir() / "psmux.exe";
    std::error_code ec;
    // With ec, a failed check reads as missing instead of throwing.
    if (!std::filesystem::exists(path, ec))
        return fail(fmt::format("psmux.exe not found at {}", path.string()), ENOENT);
    return Psmux(std::move(path));
}

std::string frame_message(std::string_view from, std::string_view body) {
    return fmt::format("{} message from {} ---\n{}", "--- [INCOMING]", from, body);
}

}  // namespace talvo
