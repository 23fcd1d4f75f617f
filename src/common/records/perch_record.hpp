// The record file of a perch, PERCH/info.json (its format: common/records/records.hpp): every read
// and every write of it goes through here.
//
// A read takes the file only when it is a regular file (a link in its place is not followed) of at
// most RECORD_FILE_LIMIT bytes, opened without blocking, so a FIFO, a device or a huge file put
// there never holds up or floods the reader. Its outcome is the text, the text as JSON (for
// updates that keep members this version does not know, and legacy shapes the typed record
// refuses), or the typed record; a failure says whether the file is missing, cannot be read, or
// does not hold a record. Writes replace the file atomically (atomic_write_string), in the compact
// form that the raw-text search of a session relies on.
//
// Every write holds the record's lock, a FileLock on PERCH/.info.lock (an empty file whose bytes
// nobody reads or writes), and a read-modify-write holds it from its read to its write, so that two
// writers of one record (the session hook's session id and a listener's pid, say) never lose each
// other's change. Readers take no lock: a whole replacement is all they ever see.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/base/json.hpp"
#include "common/records/records.hpp"
#include "platform/error.hpp"
#include "platform/folder.hpp"

namespace talvo {

// Why a perch has no record to give: no file there (or no folder on its path); a file that cannot
// be read (not a regular file, a link, a failure of the system); or a file that does not hold a
// record (too large, not JSON, or, for the typed read, not a PerchRecord).
enum class RecordFault { missing, unreadable, malformed };

struct RecordReadError {
    RecordFault fault = RecordFault::unreadable;
    Error error;  // names the file and the reason
};

template <class T>
using RecordRead = std::expected<T, RecordReadError>;

// The text of the perch folder's record as stored.
RecordRead<std::string> read_perch_text(const std::filesystem::path& perch);
// That text read as strict JSON, whatever its shape.
RecordRead<Json> read_perch_json(const std::filesystem::path& perch);
// That text read as a PerchRecord.
RecordRead<PerchRecord> read_perch_record(const std::filesystem::path& perch);

// A record together with the JSON value it was read from.
struct PerchRecordJson {
    PerchRecord record;
    Json json;
};
// The typed read of the record of the folder `name` inside the open folder `holder`, done through
// that folder (a listing reads what it holds open, never a path that may have changed meanwhile).
// `text` receives the file's text as stored; its buffer is reused from call to call.
RecordRead<PerchRecordJson> read_perch_record_in(const Folder& holder, const std::string& name, std::string& text);

// The perch folder holds a record file (links followed; not read).
bool perch_has_record(const std::filesystem::path& perch);

// The record's lock file in the perch folder, and how long a writer waits for it.
std::filesystem::path perch_record_lock_path(const std::filesystem::path& perch);
inline constexpr std::chrono::milliseconds PERCH_RECORD_LOCK_WAIT{2000};

// Replaces the perch folder's record with the compact text of `record`; a folder that is not the
// user's own gets check_own_folder's error and is left as it is.
Status write_perch_record(const std::filesystem::path& perch, const PerchRecord& record);
// Replaces the perch folder's record with the compact text of `value` as it is.
Status write_perch_json(const std::filesystem::path& perch, const Json& value);

// What update_perch_json does with a perch folder that holds no record file.
enum class MissingRecord {
    leave,  // nothing: `change` is not called, and no lock file is made in the folder
    write,  // `change` is called with the read's failure and may give a record to write
};

// Under the record's lock: reads the record as JSON, hands the outcome to `change` and writes the
// value it returns in the compact form (nothing when it returns none). The error is
// check_own_folder's (nothing read or written), the lock's (a holder that keeps it past
// PERCH_RECORD_LOCK_WAIT) or the write's.
Status update_perch_json(const std::filesystem::path& perch,
                         const std::function<std::optional<Json>(const RecordRead<Json>&)>& change,
                         MissingRecord missing = MissingRecord::leave);

// How rewrite_perch_pid treats the rest of the record.
enum class PidRewrite {
    // The record is written again from its typed form: members this version does not know are
    // dropped, the others written in their order. A file that is no PerchRecord is left alone.
    typed,
    // Only `pid` of the stored JSON changes; every other member, known or not, and the order of
    // members stay. A file that is no PerchRecord is left alone.
    keep_members,
    // As keep_members, for any JSON object, also one that does not read as a PerchRecord.
    keep_members_of_any_object,
};

// Sets the record's `pid`, under the record's lock. A record that is missing, unreadable or not of
// the shape `how` asks for is left as it is and gives no error; the error is the lock's or the
// write's.
Status rewrite_perch_pid(const std::filesystem::path& perch, const PidValue& pid, PidRewrite how);

// As rewrite_perch_pid, only while the record's `pid` is the number `holder`: a record that has
// come to name another process (a newer listener of the perch) or a text is left as it is.
Status rewrite_own_perch_pid(const std::filesystem::path& perch, std::uint32_t holder, const PidValue& pid,
                             PidRewrite how);

}  // namespace talvo
