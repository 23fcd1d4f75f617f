/*
 * Reads the working folder without throwing and turns an error into an empty path.
 */
#include "common/base/current_dir.hpp"

#include <system_error>

namespace talvo {

std::filesystem::path current_dir_or_empty() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path{} : dir;
}

}  // namespace talvo
