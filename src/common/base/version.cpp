#include "common/base/version.hpp"

#include "platform/env.hpp"

namespace talvo {

std::string current_version() {
    if (auto v = env_nonempty("QEL_OVERRIDE_PKG_VERSION")) return *v;
    return TALVO_VERSION;
}

}  // namespace talvo
