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

RecordRead<PerchRecordJson> read_perch_record_in(const Folder& holder, const std::string& name, std::string& text) {
    const std::string relative = name + "/" + std::string(RECORD_NAME);
    if (auto read = holder.read_record(relative, text); !read) return refused(read.error());
    auto value = json_of(relative, text);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = record_of(relative, *value);
    if (!record) return std::unexpected(std::move(record.error()));
    return PerchRecordJson{std::move(*record), std::move(*value)};
}

bool perch_has_record(const fs::path& perch) {
    std::error_code ec;
    return fs::exists(info_file_at(perch), ec);
}

Status write_perch_record(const fs::path& perch, const PerchRecord& record) {
    if (auto own = check_own_folder(perch); !own) return own;
    return atomic_write_string(info_file_at(perch), perch_record_text(record));
}

Status write_perch_json(const fs::path& perch, const Json& value) {
    if (auto own = check_own_folder(perch); !own) return own;
    return atomic_write_string(info_file_at(perch), dump_compact(value));
}

Status rewrite_perch_pid(const fs::path& perch, const PidValue& pid, PidRewrite how) {
    auto value = read_perch_json(perch);
    if (!value) return {};
    if (how == PidRewrite::typed) {
        auto record = perch_record_from_json(*value);
        if (!record) return {};
        record->pid = pid;
        return write_perch_record(perch, *record);
    }
    if (!value->is_object()) return {};
    if (how == PidRewrite::keep_members && !perch_record_from_json(*value)) return {};
    if (const auto number = pid.as_number()) (*value)["pid"] = *number;
    else (*value)["pid"] = std::get<std::string>(pid.value);
    return write_perch_json(perch, *value);
}

}  // namespace talvo
