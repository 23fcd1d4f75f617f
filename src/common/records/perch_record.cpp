/*
 * Reads a perch's record in stages, each built on the one before: file text, then strict JSON,
 * then the typed record, with failures of every stage mapped to one RecordReadError. Writers check
 * that the folder is the user's own, take the record's lock and then replace the whole file. Both
 * pid rewrites are callbacks run by update_perch_json, so their decision and the write happen
 * under one hold of the lock.
 */
#include "common/records/perch_record.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/base/atomic_write.hpp"
#include "common/records/paths.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

namespace talvo {
namespace fs = std::filesystem;

namespace {

// What the file's name is inside a perch folder.
constexpr std::string_view RECORD_NAME = "info.json";

// Folds the file layer's refusals into the three record faults. A file over the size limit counts
// as malformed, since it was found but cannot be a record; a file that is not regular and a failed
// read both fall through to unreadable.
std::unexpected<RecordReadError> refused(const ReadError& read) {
    switch (read.kind) {
        case ReadRefusal::missing:
            return std::unexpected(RecordReadError{RecordFault::missing, read.error});
        case ReadRefusal::too_large:
            return std::unexpected(RecordReadError{RecordFault::malformed, read.error});
        case ReadRefusal::not_regular:
        case ReadRefusal::failed:
            break;
    }
    return std::unexpected(RecordReadError{RecordFault::unreadable, read.error});
}

// Puts the record's path before the parser's message, because the parsers see only text or a value
// and cannot name the file.
std::unexpected<RecordReadError> malformed(std::string_view where, const Error& error) {
    return std::unexpected(RecordReadError{RecordFault::malformed, Error{fmt::format("{}: {}", where, error.message)}});
}

RecordRead<Json> json_of(std::string_view where, std::string_view text) {
    auto value = parse_json_strict(text);
    if (!value) return malformed(where, value.error());
    return std::move(*value);
}

RecordRead<PerchRecord> record_of(std::string_view where, const Json& value) {
    auto record = perch_record_from_json(value);
    if (!record) return malformed(where, record.error());
    return std::move(*record);
}

}  // namespace

RecordRead<std::string> read_perch_text(const fs::path& perch) {
    auto text = read_record_file(info_file_at(perch));
    if (!text) return refused(text.error());
    return std::move(*text);
}

RecordRead<Json> read_perch_json(const fs::path& perch) {
    auto text = read_perch_text(perch);
    if (!text) return std::unexpected(std::move(text.error()));
    return json_of(path_to_utf8(info_file_at(perch)), *text);
}

RecordRead<PerchRecord> read_perch_record(const fs::path& perch) {
    auto value = read_perch_json(perch);
    if (!value) return std::unexpected(std::move(value.error()));
    return record_of(path_to_utf8(info_file_at(perch)), *value);
}

// The relative path, "kim/info.json" for the name "kim", serves both for the read and as the
// file's name in errors. The JSON is moved out only after the typed record has been made from it.
RecordRead<PerchRecordJson> read_perch_record_in(const Folder& holder, const std::string& name, std::string& text) {
    const std::string relative = name + "/" + std::string(RECORD_NAME);
    if (auto read = holder.read_record(relative, text); !read) return refused(read.error());
    auto value = json_of(relative, text);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = record_of(relative, *value);
    if (!record) return std::unexpected(std::move(record.error()));
    return PerchRecordJson{std::move(*record), std::move(*value)};
}

// With the error code given, a lookup that fails answers false instead of throwing.
bool perch_has_record(const fs::path& perch) {
    std::error_code ec;
    return fs::exists(info_file_at(perch), ec);
}

fs::path perch_record_lock_path(const fs::path& perch) {
    return perch / ".info.lock";
}

namespace {

Result<FileLock> lock_record(const fs::path& perch) {
    return FileLock::acquire(perch_record_lock_path(perch), PERCH_RECORD_LOCK_WAIT);
}

// The new `pid` in the record's JSON, as `how` asks; none for a record of another shape.
std::optional<Json> with_pid(Json value, const PidValue& pid, PidRewrite how) {
    if (how == PidRewrite::typed) {
        auto record = perch_record_from_json(value);
        if (!record) return std::nullopt;
        record->pid = pid;
        return to_json(*record);
    }
    if (!value.is_object()) return std::nullopt;
    // The typed parse is only a test here and its result is dropped; the edit is made to the
    // stored value, which is how unknown members survive.
    if (how == PidRewrite::keep_members && !perch_record_from_json(value)) return std::nullopt;
    // A numeric pid is stored as a JSON number and any other as its text, so the member may change
    // type.
    if (const auto number = pid.as_number())
        value["pid"] = *number;
    else
        value["pid"] = std::get<std::string>(pid.value);
    return value;
}

}  // namespace

Status write_perch_record(const fs::path& perch, const PerchRecord& record) {
    // Checked before locking, because taking the lock puts a file into the folder.
    if (auto own = check_own_folder(perch); !own) return own;
    auto lock = lock_record(perch);
    if (!lock) return std::unexpected(lock.error());
    return atomic_write_string(info_file_at(perch), perch_record_text(record));
}

Status write_perch_json(const fs::path& perch, const Json& value) {
    if (auto own = check_own_folder(perch); !own) return own;
    auto lock = lock_record(perch);
    if (!lock) return std::unexpected(lock.error());
    return atomic_write_string(info_file_at(perch), dump_compact(value));
}

Status update_perch_json(const fs::path& perch,
                         const std::function<std::optional<Json>(const RecordRead<Json>&)>& change,
                         MissingRecord missing) {
    // A folder without a record gets no lock file either; a record made meanwhile is as if it
    // came after this update.
    if (missing == MissingRecord::leave && !perch_has_record(perch)) return {};
    if (auto own = check_own_folder(perch); !own) return own;
    auto lock = lock_record(perch);
    if (!lock) return std::unexpected(lock.error());
    const auto stored = read_perch_json(perch);
    // The record may have gone between the check without the lock and this read. Only a missing
    // file stops here: `change` still receives unreadable and malformed outcomes and must handle
    // them.
    if (!stored && stored.error().fault == RecordFault::missing && missing == MissingRecord::leave) return {};
    const auto value = change(stored);
    if (!value) return {};
    return atomic_write_string(info_file_at(perch), dump_compact(*value));
}

Status rewrite_perch_pid(const fs::path& perch, const PidValue& pid, PidRewrite how) {
    return update_perch_json(perch, [&](const RecordRead<Json>& stored) -> std::optional<Json> {
        if (!stored) return std::nullopt;
        return with_pid(*stored, pid, how);
    });
}

Status rewrite_own_perch_pid(const fs::path& perch, std::uint32_t holder, const PidValue& pid, PidRewrite how) {
    return update_perch_json(perch, [&](const RecordRead<Json>& stored) -> std::optional<Json> {
        if (!stored || !stored->is_object()) return std::nullopt;
        const auto recorded = stored->find("pid");
        // The type is tested before the value is read, so a text such as "42" never matches holder
        // 42. Comparing in 64 bits keeps a stored 4294967338 from being cut down to 42.
        if (recorded == stored->end() || !recorded->is_number_unsigned() || recorded->get<std::uint64_t>() != holder)
            return std::nullopt;
        return with_pid(*stored, pid, how);
    });
}

}  // namespace talvo
