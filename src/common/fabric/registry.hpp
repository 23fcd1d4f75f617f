// The registry of listening perches: the SQLite file .registry directly in the perch directory,
// one row per listening perch id. The listener adds its row when it binds and deletes it when it
// closes; delivery reads it before connecting and prunes rows whose process is gone. Each call
// opens its own connection and closes it before returning; the registry never creates folders
// (callers pass talvery_dir(), which does). The table is described in registry.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/sqlite.hpp"
#include "platform/error.hpp"

namespace talvo {

// "127.0.0.1:" and the port.
std::string loopback_address_text(std::uint16_t port);
// The port of "127.0.0.1:" followed by 1 to 5 decimal digits naming a port from 1 to 65535; any
// other text (another host, a name, a sign, blanks, port 0) does not parse. The address comes
// from a file that anyone running as the user can write, so nothing else is ever connected to.
std::optional<std::uint16_t> parse_loopback_address(std::string_view address);

// Opens (0600 when created) and makes sure the table exists.
Result<Database> open_registry(const std::filesystem::path& perch_root);

// Records the id with the address, the calling process's id and the current time text; an older
// row of the id is replaced as a whole.
Status register_agent(std::string_view id, std::string_view address, const std::filesystem::path& perch_root);

// Deletes the id's row only when it records that process id, so that nobody removes the row of a
// newer listener of the same id. A missing row is not an error.
Status unregister_agent(std::string_view id, std::int64_t pid, const std::filesystem::path& perch_root);

// One row as it stands.
struct RegistryRow {
    std::string address;
    std::int64_t pid = 0;
    std::string started;
    bool operator==(const RegistryRow&) const = default;
};

// The id's row; none when there is none or anything failed.
std::optional<RegistryRow> lookup_row(std::string_view id, const std::filesystem::path& perch_root);

// Every row with its id, in id order; none when there is no .registry file (nothing is created
// then) or anything failed.
struct RegistryEntry {
    std::string id;
    RegistryRow row;
    bool operator==(const RegistryEntry&) const = default;
};
std::vector<RegistryEntry> list_registry_rows(const std::filesystem::path& perch_root);

// Writes `row` back as the id's row, but only while the id's row is the one that process `holder`
// recorded, so that a newer listener's row is never overwritten. True when it wrote.
Result<bool> restore_row(std::string_view id, const RegistryRow& row, std::int64_t holder,
                         const std::filesystem::path& perch_root);

// The recorded address text / process id; none when there is no row or anything failed.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& perch_root);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& perch_root);

// A row's pid column as lookup_pid reads it: none when it does not fit an unsigned 32-bit number
// (a negative value, or one beyond 32 bits).
std::optional<std::uint32_t> recorded_pid(std::int64_t column);

}  // namespace talvo
