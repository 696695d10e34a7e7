/*
 * Works on a review through the ids of its blobs, so that their contents pass through in pieces. A
 * loaded BlobReview pairs the stored maps of path to id with the blob folder, and blob_content
 * turns a path into a file with its size, which the digest, the size check and the restore build
 * on. A restore first compares the project's file with the after side, then puts the before side
 * in place. Storing the review without its resolved paths is a separate, later step.
 */
#include "core/review/review_by_blobs.hpp"

#include "core/backend/counted_read.hpp"
#include "core/projects/project_paths.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/runtime/counted_growth.hpp"

#include <vector>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The piece a blob is read in for the revision.
constexpr std::size_t k_revision_piece = std::size_t(1) << 20;

// Feeds one side of the review into `digest` as ReviewRevisionDigest::map feeds a file map, each
// content read from its blob a piece at a time and checked against its id as a whole load checks
// it: "Cannot read review blob: <text>", "Corrupt review blob".
Status digest_side(ReviewRevisionDigest& digest, const BlobReview& review, const BlobSide& side) {
    digest.length(side.size());
    std::vector<std::uint8_t> piece(k_revision_piece);
    for (const auto& [path, id] : side) {
        digest.field(path);
        auto content = TRY(blob_content(review, side, path));
        auto file = open_regular_file(content->file, Links::NoFollow);
        if (!file)
            return failure("Cannot read review blob: " + file.error());
        // The length must enter the digest ahead of the bytes, so it comes from the file's
        // information and is held against what is really read below.
        digest.length(content->size);
        Sha1Stream own;
        std::uint64_t size = 0;
        for (;;) {
            auto read = file->read_some(piece);
            if (!read)
                return failure("Cannot read review blob: " + read.error());
            if (*read == 0)
                break;
            size += *read;
            // A blob never grows; one that did is corrupt, and only its first bytes are fed.
            if (size > content->size)
                return failure("Corrupt review blob");
            digest.bytes(piece.data(), *read);
            own.update(piece.data(), *read);
        }
        // The loop stops only a blob that is too long; a shorter one is caught here by its size,
        // and one of the right size with other bytes by its hash.
        if (size != content->size || own.finish_hex() != id)
            return failure("Corrupt review blob");
    }
    return {};
}

} // namespace

Result<BlobReview> load_blob_review(const fs::path& path) {
    return BlobReview{TRY(load_stored_review_naming_blobs(path)), review_blob_folder(path)};
}

// Feeds the fields in the order of review_revision, so the same contents give the same digits
// either way. Lower levels are checked but not fed: a corrupt blob there fails the call, while a
// valid change there leaves the revision as it is. Passing the chosen paths as `extra` gives a
// keep its operation id.
Result<std::string> blob_review_revision(const BlobReview& review,
                                         const std::vector<std::string>& extra) {
    ReviewRevisionDigest digest;
    digest.field(review.stored.project_id);
    digest.field(review.stored.history_id);
    // The top level's blobs are checked as they are read for the digest, the levels below it
    // after them, in the order a whole load reads them.
    TRY(digest_side(digest, review, review.stored.before));
    TRY(digest_side(digest, review, review.stored.after));
    if (review.stored.previous)
        TRY(check_stored_review_blobs(*review.stored.previous, review.folder));
    for (const auto& text : extra)
        digest.field(text);
    return digest.hex();
}

Status check_review_contents_fit(const BlobReview& review) {
    const std::size_t largest = largest_counted_read(ReadCost::Text);
    for (const StoredReview* level = &review.stored; level; level = level->previous.get())
        for (const auto* side : {&level->before, &level->after})
            for (const auto& [path, id] : *side) {
                auto content = TRY(blob_content(review, *side, path));
                // The limit applies to each content by itself, not to their sum, and a content of
                // exactly that size passes. Only sizes are looked up here; no blob is read.
                if (content->size > largest)
                    return failure(larger_than_whole(
                        path + " (" + std::to_string(content->size) + " bytes)", largest));
            }
    return {};
}

bool blob_path_changed(const BlobSide& before, const BlobSide& after, const std::string& path) {
    auto old_side = before.find(path);
    auto new_side = after.find(path);
    if ((old_side == before.end()) != (new_side == after.end()))
        return true;
    // Past the test above, the path is on both sides or on neither, so one iterator is enough to
    // check. Equal ids stand for equal contents.
    return old_side != before.end() && old_side->second != new_side->second;
}

Result<std::optional<ContentFile>> blob_content(const BlobReview& review, const BlobSide& side,
                                                const std::string& path) {
    auto found = side.find(path);
    // An empty optional is not a failure: it says that the file does not exist on this side.
    if (found == side.end())
        return std::optional<ContentFile>();
    // The id becomes a file name in the blob folder, so it has to pass this check before the path
    // is built.
    TRY(check_review_blob_id(found->second));
    auto blob = review.folder / found->second;
    auto info = file_info(blob, Links::NoFollow);
    if (!info)
        return failure("Cannot read review blob: " + info.error());
    // The size is the one found now, and nothing here proves that the bytes match the id; whoever
    // reads them has to check.
    return std::optional<ContentFile>(ContentFile{found->second, info->size, blob});
}

Result<bool> project_file_holds_content(ProjectHandle& project, const std::string& path,
                                        const ContentFile* content) {
    // The inner optional has three states: true or false settles the question, and empty hands an
    // entry that is not a regular file to the whole read at the end. A missing folder or file
    // matches only a null `content`.
    auto compared = [&]() -> Result<std::optional<bool>> {
        auto name = TRY(enter_folder_of(project, path, MissingFolders::Existing));
        if (!name)
            return std::optional<bool>(content == nullptr);
        auto info = TRY(project.info(*name));
        if (!info)
            return std::optional<bool>(content == nullptr);
        if (info->type != EntryType::File)
            return std::optional<bool>();
        // Another size answers without opening the file: 10 bytes on disk cannot be a content of
        // 12.
        if (!content || info->size != content->size)
            return std::optional<bool>(false);
        auto folder = TRY(project.current_folder());
        // The entry can change between the look above and this open: a link put there is not
        // followed, and a pipe does not make the open wait.
        auto file = TRY(folder.open_file(
            name->c_str(),
            {.access = Access::Read, .links = Links::NoFollow, .blocking = Blocking::NoWait}));
        // The size is compared again because the file may have grown or shrunk since it was looked
        // up.
        auto hashed = TRY(hash_file_content(file));
        return std::optional<bool>(hashed.size == content->size && hashed.id == content->id);
    }();
    if (!compared)
        return failure(path + ": " + compared.error());
    if (*compared)
        return **compared;
    auto current = TRY(read_tree_file(project, path));
    return current ? content != nullptr && sha1_hex(*current) == content->id : content == nullptr;
}

Status restore_review_file(const fs::path& root, ProjectHandle& project, const BlobReview& review,
                           const std::string& path) {
    TRY(resolve_project_path(root, path));
    TRY(check_review_path(path));
    // What an earlier undo of this file left when it was killed goes first.
    remove_temporaries_beside(project, {path});
    auto after = TRY(blob_content(review, review.stored.after, path));
    // The file must still be as the review left it, or still missing if the review has no after
    // side for it; later edits are therefore refused, not overwritten.
    if (!TRY(project_file_holds_content(project, path, after ? &*after : nullptr)))
        return failure("File changed since review. Keep current contents or reload.");
    reach_accept_step(AcceptStep::UndoFileChecked);
    // Looked up before the project's file is touched, so a missing blob fails with that file still
    // in place.
    auto before = TRY(blob_content(review, review.stored.before, path));
    if (before) {
        TRY(naming_path(path, [&]() -> Status {
            // The file's folder may have gone along with it, so missing folders are created again.
            auto name = TRY(enter_folder_of(project, path, MissingFolders::Create));
            auto permissions = TRY(permissions_for_write(project, *name, false));
            return project.write_file_atomic(
                *name,
                [&before](const ByteSink& sink) { return stream_content_file(*before, sink); },
                Flush::Now, permissions);
        }()));
    } else {
        // Without a before side the file did not exist earlier, so undoing its creation means
        // removing it.
        TRY(remove_tree_file(project, path));
    }
    reach_accept_step(AcceptStep::UndoFileRestored);
    return {};
}

Status store_blob_review_without(const fs::path& path, BlobReview& review,
                                 const std::vector<std::string>& paths) {
    // `review` itself loses the paths, even if storing fails afterwards, so a revision over the
    // full review must be taken before this call, as keep_locked does.
    for (const auto& file : paths) {
        review.stored.before.erase(file);
        review.stored.after.erase(file);
    }
    // Equality is the test, not emptiness: if both sides still list a file under the same id,
    // nothing is pending and the stored review goes.
    if (review.stored.before == review.stored.after)
        return remove_stored_review(path);
    return store_review_naming_blobs(path, review.stored);
}

} // namespace quillora
