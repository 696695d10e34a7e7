#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"
#include "platform/fs/flush_batch.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// The blobs of a proposal's snapshots: the contents its review files name, one file per content
// in the snapshot's blob folder, named by its SHA-1.

// Stores the contents of both sides as blobs of `folder`, noting each blob written in `written`
// for the caller's flush, and returns the ids by side. Each content is hashed and written once,
// however many paths hold it; megabytes of contents are spread over threads. `shutdown` is heard
// between contents (k_shutting_down).
[[nodiscard]] Result<StoredReview> write_snapshot_blobs(const std::filesystem::path& folder,
                                                        const FileMap& before, const FileMap& after,
                                                        const ShutdownCheck& shutdown,
                                                        FlushBatch& written);

// Gives the blob folder `to` every blob of `from` that `stored` names (at its top level), as a
// further link to the same file (blobs are never changed in place), or as a copy where no link
// can be made. The folder, whose new entries name them, and the copies are noted in `written`.
// Fails with the system's text or a blob's read failure.
[[nodiscard]] Status link_snapshot_blobs(const std::filesystem::path& from,
                                         const std::filesystem::path& to,
                                         const StoredReview& stored, FlushBatch& written);

} // namespace quillora
