#pragma once

// The answer of the pending review's reading, made within the program's whole.

#include "core/backend/backend.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/result.hpp"

#include <string>

namespace quillora {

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
