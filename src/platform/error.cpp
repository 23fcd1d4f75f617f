#include "platform/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace talvo {

std::unexpected<Error> fail_errno(std::string_view what, int err) {
    return fail(fmt::format("{}: {}", what, std::strerror(err)), err);
}

}  // namespace talvo
