/*
 * Compares two executables byte by byte and walks up the parent chain to find the host process.
 * The walk takes its process entries from a lookup function, so the same code serves live
 * processes and a prepared table. It remembers the first parent it meets as the answer to fall
 * back on.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/file_reader.hpp"

namespace talvo {
namespace {

bool is_host_name(const std::string& name) {
    static constexpr std::string_view HOST = "claude";
    // Keeps the index below in range. Only the start has to match: "Claude.exe" passes, "clau"
    // does not.
    if (name.size() < HOST.size()) return false;
    for (std::size_t i = 0; i < HOST.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != HOST[i]) return false;
    return true;
}

}  // namespace

bool same_image_bytes(const ProcessImage& a, const ProcessImage& b) {
    auto first = FileReader::open(a.content);
    auto second = FileReader::open(b.content);
    if (!first || !second) return false;
    // Pieces of one size from each; a read may give fewer bytes than asked, so each piece is
    // filled up to its size or the end of its file before the two are compared.
    constexpr std::size_t PIECE = 64 * 1024;
    const auto fill = [](FileReader& reader, char* buffer) -> std::optional<std::size_t> {
        std::size_t got = 0;
        while (got < PIECE) {
            const auto n = reader.read(buffer + got, PIECE - got);
            if (!n) return std::nullopt;
            if (*n == 0) break;
            got += *n;
        }
        return got;
    };
    std::vector<char> in_first(PIECE), in_second(PIECE);
    for (;;) {
        const auto n = fill(*first, in_first.data());
        const auto m = fill(*second, in_second.data());
        // A piece falls short only at the end of its file, so unequal counts mean unequal lengths.
        if (!n || !m || *n != *m) return false;
        if (!std::equal(in_first.begin(), in_first.begin() + static_cast<std::ptrdiff_t>(*n), in_second.begin()))
            return false;
        // A short piece ends both files. Two equal files of exactly 65536 bytes need a second
        // round, in which both counts are 0.
        if (*n < PIECE) return true;
    }
}

std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, const ProcessLookup& lookup) {
    std::optional<std::uint32_t> direct_parent;
    std::set<std::uint32_t> visited;
    std::uint32_t current = start;
    for (int step = 0; step < HOST_WALK_MAX_STEPS; ++step) {
        // Recycled ids can make the parent chain loop; a repeated id ends the walk.
        if (!visited.insert(current).second) break;
        const auto entry = lookup(current);
        if (!entry) break;
        const std::uint32_t parent = entry->parent;
        if (parent == 0) break;
        // Set before the name check, so it holds even if the parent cannot be looked up. With 50
        // under 40 "bash" under 30 "claude" the result is 30; were 30 named "init" with parent 0,
        // it would be 40.
        if (!direct_parent) direct_parent = parent;
        if (const auto parent_entry = lookup(parent); parent_entry && is_host_name(parent_entry->name)) return parent;
        current = parent;
    }
    return direct_parent;
}

std::optional<std::uint32_t> find_host_ancestor(std::uint32_t start, const ProcessTable& table) {
    // An id absent from the table ends the walk, as an unreadable process does.
    return find_host_ancestor(start, [&table](std::uint32_t pid) -> std::optional<ProcessEntry> {
        const auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace talvo
