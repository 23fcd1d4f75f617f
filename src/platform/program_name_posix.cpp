/*
 * Program names are handled as plain bytes, without a look at the disk.
 */
#include "platform/program_name.hpp"

namespace talvo {

std::string_view program_file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    // A path that ends in "/", such as "bin/", gives an empty name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool names_program(std::string_view file_name, std::string_view stem) { return file_name == stem; }

bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

}  // namespace talvo
