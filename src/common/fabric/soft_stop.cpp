#include "common/fabric/soft_stop.hpp"

#include <string>

#include "common/records/paths.hpp"

namespace talvo {

void soft_stop_perch(const std::filesystem::path& perch) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) fs::remove(perch / marker, ec);
    fs::directory_iterator it(inbox_dir_at(perch), ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || name.compare(dot + 1, std::string::npos, "msg") != 0) continue;
        if (it->is_directory(ec) || ec) continue;
        fs::remove(it->path(), ec);
    }
}

}  // namespace talvo
