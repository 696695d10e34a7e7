#pragma once

// The answer of the pending review's reading, made within the program's whole.

#include "core/backend/backend.hpp"
#include "core/backend/counted_read.hpp"
#include "core/review/file_change.hpp"
#include "core/review/review_by_blobs.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// One changed path of a review, read for a listing: each side's content as a text when it is there
// and valid UTF-8, its kind ("added", "deleted", "modified") and whether it is binary under the
// listing's rule (file_change.hpp).
struct ListedChange {
    std::string path;
    std::optional<std::string> old_text;
    std::optional<std::string> new_text;
    const char* kind = "modified";
    bool binary = false;
};

// The changed paths of the top level of `review`, in path order, with their contents read from
// their blobs. The contents' sizes times `cost` are counted in `room` at once (the caller may hold
// the projects lock) before any is read; a content, or the contents together, that the whole
// could never hold at that cost is refused first, by name: "<path> (<size> bytes): larger than the
// <bytes> bytes the program may hold", "the changed files of the review (<size> bytes): …". Then
// `check` runs (the checks of the review's blobs the caller's load makes), then the contents are
// read, each checked against its id. Fails with the refusal, the check's failure, "Cannot read
// review blob: <text>" or "Corrupt review blob".
[[nodiscard]] Result<std::vector<ListedChange>>
read_listed_changes(const BlobReview& review, BinaryRule rule, ReadCost cost,
                    MemoryAccount::Charge& room, const std::function<Status()>& check);

// The text of read_pending_review's answer, in pieces: each content is read from its blob into
// the answer and its JSON string made only as the answer is written. The review is read naming
// its blobs (every blob checked a piece at a time, as a whole load checks it, once the sizes
// pass); the contents of its changed paths are counted in the process's memory account before the
// first is read (at once: the projects lock is held), and their room is kept in the pieces until
// they are written. A content, or the changed contents together, that the whole could never hold is
// refused before any is read: "<path> (<size> bytes): larger than the <whole> bytes the program may
// hold", or "the changed files of the review (<size> bytes): …". Takes the projects lock.
[[nodiscard]] Result<JsonPieces> read_pending_review_pieces(const Backend& backend,
                                                            const std::string& project_id);

} // namespace quillora
