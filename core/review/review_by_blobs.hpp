#pragma once

// A stored review worked on through its blob ids: its contents stay in their blobs and are hashed,
// compared and copied a piece at a time, so that a review of a file of any size is undone within
// the program's whole.

#include "core/history/content_file.hpp"
#include "core/projects/project_handle.hpp"
#include "core/review/review_coding.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// A review as its file names it, with the blob folder of that file.
struct BlobReview {
    StoredReview stored;
    std::filesystem::path folder;
};

// One side of a level of a stored review: path to blob id.
using BlobSide = std::map<std::string, std::string>;

// The review file at `path` naming its blobs (load_stored_review_naming_blobs: the contents of a
// file of the older inline form are stored as blobs first); no blob is read. Fails as that load
// fails.
[[nodiscard]] Result<BlobReview> load_blob_review(const std::filesystem::path& path);

// The review revision of the review (review_revision of the review loaded whole, with `extra`),
// its blobs read a piece at a time; every blob of the chain is checked on the way, so that this
// fails as a whole load of the review fails ("Cannot read review blob: <text>", "Corrupt review
// blob", "Unsupported review format").
[[nodiscard]] Result<std::string> blob_review_revision(const BlobReview& review,
                                                       const std::vector<std::string>& extra = {});

// Refuses a review whose loading whole could never fit: a content of its chain larger than the
// whole lets one read hold, by its path: "<path> (<size> bytes): larger than the <whole> bytes
// the program may hold". Reads no blob. Fails with "Cannot read review blob: <text>" for a blob
// that is not there.
[[nodiscard]] Status check_review_contents_fit(const BlobReview& review);

// Whether `path` differs between the two sides: on one side only, or on both with other blob ids
// (which name their bytes).
[[nodiscard]] bool blob_path_changed(const BlobSide& before, const BlobSide& after,
                                     const std::string& path);

// The content `side` of the review holds for `path`, as it lies in the blob folder; none when the
// side has no file there. Fails with "Cannot read review blob: <text>".
[[nodiscard]] Result<std::optional<ContentFile>>
blob_content(const BlobReview& review, const BlobSide& side, const std::string& path);

// Whether the file `path` of the project holds `content` (none: no file is there): its size, then
// its SHA-1 hashed as a stream, never read whole. A path that is not a regular file is read as
// read_tree_file reads it, and fails or compares as it does. Fails with "<path>: <text>".
[[nodiscard]] Result<bool> project_file_holds_content(ProjectHandle& project,
                                                      const std::string& path,
                                                      const ContentFile* content);

// restore_review_file for a review naming its blobs: the file must still be the `after` version
// (hashed as a stream); then the `before` version is written from its blob a piece at a time,
// through a temporary beside the file that keeps its mode, or the file is removed when the review
// has no `before` for it. Fails as restore_review_file fails.
[[nodiscard]] Status restore_review_file(const std::filesystem::path& root, ProjectHandle& project,
                                         const BlobReview& review, const std::string& path);

// Takes `paths` out of both sides of the review's top level, then stores what is left in the
// review file `path` (store_review_naming_blobs), or removes the file when no change is left.
[[nodiscard]] Status store_blob_review_without(const std::filesystem::path& path,
                                               BlobReview& review,
                                               const std::vector<std::string>& paths);

} // namespace quillora
