/*
 * Replaces files by writing a new sibling and renaming it over the target. The public functions
 * differ in what they settle beforehand: atomic_write_string passes everything straight on,
 * copy_file_atomically reads its source first, and atomic_replace_file resolves links and picks a
 * mode. All of them end in write_then_rename.
 */
#include "common/base/atomic_write.hpp"

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/utf8.hpp"

namespace talvo {

namespace {

Status write_then_rename(const std::filesystem::path& target, std::string_view text, Durability durability,
                         std::optional<std::filesystem::perms> mode) {
    // Shared by all threads of the process, so two calls never draw the same number until it
    // wraps; the process id keeps other processes apart.
    static std::atomic<unsigned> counter{0};
    std::string name = path_to_utf8(target.filename());
    // The fallback only labels the temporary file; the rename still goes to the real target.
    if (name.empty() || !is_valid_utf8(name)) name = "epoch";
    const FileSync sync = durability == Durability::synced ? FileSync::full : FileSync::none;
    // The temporary file is always a new one: whatever already has its name (a leftover of a
    // process whose id was reused, a planted link) is never written through, only skipped.
    constexpr int ATTEMPTS = 64;
    std::filesystem::path tmp;
    Status written;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        // The temporary file sits in the target's own folder because a rename can't cross file
        // systems. Each attempt draws a new number, so a taken "info.json.4711.0.tmp" is followed
        // by "info.json.4711.1.tmp".
        tmp = target.parent_path() / fmt::format("{}.{}.{}.tmp", name, current_pid(), counter.fetch_add(1));
        written = write_new_file(tmp, text, sync);
        if (written || written.error().sys_errno != EEXIST) break;
    }
    if (!written) return written;
    std::error_code ec;
    if (mode) {
        // The mode is set before the rename, so the target is never visible with the temporary
        // file's mode.
        std::filesystem::permissions(tmp, *mode, ec);
        if (ec) {
            // Saved first because the remove below overwrites ec.
            const int err = ec.value();
            std::filesystem::remove(tmp, ec);
            return fail(fmt::format("chmod {}: {}", path_to_utf8(tmp), std::generic_category().message(err)), err);
        }
    }
    if (auto replaced = replace_file(tmp, target); !replaced) {
        std::filesystem::remove(tmp, ec);
        return replaced;
    }
    return {};
}

}  // namespace

Status atomic_write_string(const std::filesystem::path& target, std::string_view text, Durability durability) {
    return write_then_rename(target, text, durability, std::nullopt);
}

Status copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto text = read_own_file(from);
    if (!text) return std::unexpected(std::move(text.error()));
    return atomic_write_string(to, *text);
}

Status atomic_replace_file(const std::filesystem::path& path, std::string_view text,
                           std::optional<std::filesystem::perms> mode) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        // Renaming over the link itself would turn it into a plain file, so the resolved path
        // becomes the target and the temporary file goes into that folder. A dangling link can't
        // be resolved and ends in an error.
        fs::path resolved = fs::canonical(path, ec);
        if (ec) return fail(fmt::format("resolve {}: {}", path_to_utf8(path), ec.message()), ec.value());
        target = std::move(resolved);
    }
    if (!mode) {
        // With no file to take a mode from, mode stays empty and the new file keeps the one it was
        // created with.
        const auto status = fs::status(target, ec);
        if (!ec && fs::exists(status)) mode = status.permissions() & fs::perms::mask;
    }
    return write_then_rename(target, text, Durability::normal, mode);
}

}  // namespace talvo
