// The process's working folder, for callers that go on without one.
#pragma once

#include <filesystem>

namespace talvo {

// The working folder, or an empty path when it can't be read (removed, unreadable).
std::filesystem::path current_dir_or_empty();

}  // namespace talvo
