/*
 * Builds errors that carry an errno both as text and as number, and recovers the bare reason from
 * that number.
 */
#include "platform/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace talvo {

std::unexpected<Error> fail_errno(std::string_view what, int err) {
    return fail(fmt::format("{}: {}", what, std::strerror(err)), err);
}

std::string reason_text(const Error& error) {
    return error.sys_errno != 0 ? std::string(std::strerror(error.sys_errno)) : error.message;
}

}  // namespace talvo
