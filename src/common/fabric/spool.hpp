// The message spool: every perch's inbox on disk, the SQLite file spool.db in its flat perch folder
// (the perch directory joined with the perch id), and the empty marker .has-messages beside it.
// Each call opens its own connection and closes it before returning; processes meet through
// SQLite's locking and, for their writes, the lock file .spool.lock beside the database, where
// a writer that takes the lock again at once cannot keep a waiting one out. The file format is
// described in spool.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace talvo {

// One row as handed to readers that need its metadata. `body` carries no reply-to line.
struct SpooledMessage {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const SpooledMessage&) const = default;
};

// What a drain or a claim took: every row in `rows` was taken (marked delivered by a drain,
// claimed by claim_pending) and must reach its reader, also when `error` says that the taking
// stopped part way; rows it did not take stay pending and unclaimed.
template <class Row>
struct DrainResult {
    std::vector<Row> rows;
    std::optional<Error> error;
};

// Refuses, with an "INVALID_ID:" error, a perch id that does not name exactly one folder directly
// inside the perch directory: empty, ".", "..", a path separator, a NUL byte, a drive or root
// prefix. Every operation below checks its id this way before it touches the disk.
Status check_perch_id(std::string_view id);

// Every function takes the perch id and the perch directory (callers pass talvery_dir()).

// The first write to a perch's spool creates the perch folder (0700) and spool.db (0600); every
// call that opens the spool makes sure its tables, columns and indexes exist.

// Inserts a pending row (not deferred / deferred) stamped with the current time, then writes the
// empty .has-messages marker; a failed marker write does not fail the insertion.
Status spool_message(std::string_view id, std::string_view from_id, std::string_view body,
                     const std::filesystem::path& perch_root);
Status spool_message_deferred(std::string_view id, std::string_view from_id, std::string_view body,
                              const std::filesystem::path& perch_root);

// Handing rows to a reader that may die or fail before it has them (every printer of event lines
// or message blocks): claim the rows, write them, then mark_delivered what was written and
// release_claims what was not. A claim names this process (its id and start time) and lives in
// the table `claims` of the same spool.db; while this process lives no other claim or drain takes
// the row, and once it is gone the next claim or drain of the spool drops the claim, so the row is
// pending again. pending_count and peek_all still count and list claimed rows: they are pending
// until marked.
enum class DeferredRows { include, skip };
// Rows that a hook's message block showed cut (release_shown_cut): still pending for readers that
// print whole texts, left out for the hooks.
enum class ShownCutRows { include, skip };
struct ClaimFilter {
    DeferredRows deferred = DeferredRows::include;
    std::optional<std::string> from{};   // only rows from this sender
    std::optional<std::size_t> limit{};  // at most this many rows
    ShownCutRows shown_cut = ShownCutRows::include;
};
// The pending rows that no living process has claimed and that the filter names, in arrival
// order, claimed for this process in one transaction (expired rows are purged first).
DrainResult<SpooledMessage> claim_pending(std::string_view id, const std::filesystem::path& perch_root,
                                          const ClaimFilter& filter = {});
// Drops this process's claims on the listed rows, leaving them pending; all or none.
Status release_claims(std::string_view id, const std::vector<std::int64_t>& row_ids,
                      const std::filesystem::path& perch_root);

// Drops this process's claims on the listed rows as rows that a message block showed cut off: they
// stay pending, so that a poll still prints them whole and marks them, but no claim with
// ShownCutRows::skip takes them again; all or none. Rows this process does not hold are left alone.
Status release_shown_cut(std::string_view id, const std::vector<std::int64_t>& row_ids,
                         const std::filesystem::path& perch_root);

// Passing rows on to another process that finishes handling them (a poll that prints a row to the
// process that then acts on it): this process's claims on the listed rows come to name the living
// process `owner` (its id and start time), in one transaction, all or none; rows this process does
// not hold are left alone. The owner then marks them delivered once they are handled, and when it
// is gone first, they are pending again.
Status hand_claims_to(std::string_view id, const std::vector<std::int64_t>& row_ids, std::int64_t owner,
                      const std::filesystem::path& perch_root);
// The pending rows that this process holds claims on, in arrival order.
Result<std::vector<std::int64_t>> own_claims(std::string_view id, const std::filesystem::path& perch_root);

// The drain marks what it takes delivered at once, so it suits only readers that keep what they
// took (a reader that dies holding it loses it). It never takes a row that a living process has
// claimed. Every pending row, deferred ones included, in arrival order.
DrainResult<SpooledMessage> drain_all_messages(std::string_view id, const std::filesystem::path& perch_root);

// Every pending row, deferred ones included, claimed or not, in arrival order; nothing is marked.
Result<std::vector<SpooledMessage>> peek_all(std::string_view id, const std::filesystem::path& perch_root);

// Whether any row is pending, claimed or not (expired ones included: the purge belongs to a
// drain), leaving out rows shown cut when told so, looked up without writing anything when the
// spool reads so; a missing spool has none and is not created.
Result<bool> has_pending_rows(std::string_view id, const std::filesystem::path& perch_root,
                              ShownCutRows shown_cut = ShownCutRows::include);

// Pending rows that have not expired, deferred ones included. A spool that reads as it is gets no
// write; a missing or older one is created or brought up to date first.
Result<std::int64_t> pending_count(std::string_view id, const std::filesystem::path& perch_root);
// pending_count of each id in turn (one answer per id, in order), except that a spool that does
// not exist counts 0 and is not created. Spools that read as they are share one read-only
// connection.
std::vector<Result<std::int64_t>> pending_counts(const std::vector<std::string>& ids,
                                                 const std::filesystem::path& perch_root);

// Marks the listed rows delivered and drops any claim and shown-cut note on them, in one transaction: all of them or,
// on an error, none. Ids that match no row are fine. An empty list returns at once without
// touching the disk.
Status mark_delivered(std::string_view id, const std::vector<std::int64_t>& row_ids,
                      const std::filesystem::path& perch_root);

}  // namespace talvo
