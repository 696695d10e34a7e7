#pragma once

// The start-up's finish of a keep cut short, worked on through the review's blobs: the intent file
// is compared a piece at a time with the text its review's blobs make, so that an intent holding
// a file of any size is finished within the program's whole.

#include "core/backend/backend.hpp"
#include "core/review/review_by_blobs.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// What an acceptance intent file holds besides its review, and the SHA-1 of the file as read.
struct IntentBesideReview {
    std::vector<std::string> paths;
    bool implicit = false;
    std::string file_id;
};

// Reads the intent file at `path` a piece at a time beside the text write_blob_accept_intent
// makes of `review`: when its review is that text byte for byte, followed by its paths and the
// implicit flag (and nothing the whole reader would refuse), gives those; none for any other
// file. Fails with the system's text or a blob's failure.
[[nodiscard]] Result<std::optional<IntentBesideReview>>
match_intent_to_blob_review(const std::filesystem::path& path, const BlobReview& review);

// Finishes the project's explicit keep from its intent when the intent's review is the stored
// review, through the review's blobs: the files are checked and recorded in the history as
// streams, the kept paths leave the review, and the intent is deleted once the history holds the
// keep and the file is still the one read. True when the intent was finished here (or another
// instance's replay holds it); false when the intent is not such a keep (none, implicit, the
// review gone, changed or active, the history without a first version), for the reader of the
// whole intent. The room its pieces take is counted first, waiting for it: the caller holds no
// lock. Fails as the intent or the review cannot be read, and with "Backend is shutting down"
// once the shutdown ends the wait.
[[nodiscard]] Result<bool> replay_kept_intent_by_blobs(const Backend& backend,
                                                       const std::string& project_id);

} // namespace quillora
