/*
 * Builds each path by putting the agent id, as it stands, between a fixed prefix and suffix, so an
 * unvalidated id could change the folder as well as the file name.
 */
#include "live/wrapper_paths.hpp"

#include <string>

#include "common/records/paths.hpp"

namespace talvo {

std::filesystem::path wrapper_log_dir() {
    return logs_dir();
}

std::filesystem::path wrapper_log_path(std::string_view self_id) {
    return wrapper_log_dir() / ("psyche-wrapper-" + std::string(self_id) + ".log");
}

// list_wrapper_pid_files cuts the id back out of this name, so both must keep the same prefix and
// suffix.
std::filesystem::path wrapper_pid_path(std::string_view self_id) {
    return talvery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

std::filesystem::path wrapper_lock_path(std::string_view self_id) {
    return talvery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".lock");
}

std::filesystem::path wrapper_turn_path(std::string_view self_id) {
    return talvery_dir() / (".psyche-wrapper-" + std::string(self_id) + ".turn");
}

}  // namespace talvo
