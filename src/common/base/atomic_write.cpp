#include "common/base/atomic_write.hpp"

#include <atomic>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace talvo {

Status atomic_write_string(const std::filesystem::path& target, std::string_view text, Durability durability) {
    static std::atomic<unsigned> counter{0};
    std::string name = target.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "epoch";
    const auto tmp = target.parent_path() / fmt::format("{}.{}.{}.tmp", name, current_pid(), counter.fetch_add(1));
    auto written = durability == Durability::synced ? write_file_synced(tmp, text) : write_file(tmp, text);
    std::error_code ec;
    if (!written) {
        std::filesystem::remove(tmp, ec);
        return written;
    }
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
        const int err = ec.value();
        std::filesystem::remove(tmp, ec);
        return fail(fmt::format("rename {} to {}: {}", tmp.string(), target.string(), std::generic_category().message(err)), err);
    }
    return {};
}

}  // namespace talvo
