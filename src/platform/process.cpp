#include "platform/process.hpp"

#include <cctype>
#include <set>

namespace talvo {
namespace {

bool is_host_name(const std::string& name) {
    static constexpr std::string_view HOST = "claude";
    if (name.size() < HOST.size()) return false;
    for (std::size_t i = 0; i < HOST.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != HOST[i]) return false;
    return true;
}

}  // namespace

std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, const ProcessLookup& lookup) {
    std::optional<std::uint32_t> direct_parent;
    std::set<std::uint32_t> visited;
    std::uint32_t current = start;
    for (int step = 0; step < HOST_WALK_MAX_STEPS; ++step) {
        if (!visited.insert(current).second) break;
        const auto entry = lookup(current);
        if (!entry) break;
        const std::uint32_t parent = entry->parent;
        if (parent == 0) break;
        if (!direct_parent) direct_parent = parent;
        if (const auto parent_entry = lookup(parent); parent_entry && is_host_name(parent_entry->name)) return parent;
        current = parent;
    }
    return direct_parent;
}

std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, const ProcessTable& table) {
    return find_host_ancestor(start, [&table](std::uint32_t pid) -> std::optional<ProcessEntry> {
        const auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace talvo
