// The home made ready as the dispatcher makes it before a command runs, for the tests that call
// into the modules directly.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "common/records/paths.hpp"

namespace talvo::test {

// Makes the home of the environment and its perch directory and gives the perch directory; throws
// where they cannot be made.
inline std::filesystem::path prepare_home() {
    auto root = ensure_talvery_dir();
    if (!root) throw std::runtime_error(root.error().message);
    return std::move(*root);
}

}  // namespace talvo::test
