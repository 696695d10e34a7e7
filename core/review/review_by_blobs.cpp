#include "core/review/review_by_blobs.hpp"

#include "core/projects/project_paths.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Feeds one side of the review into `digest` as ReviewRevisionDigest::map feeds a file map, each
// content read from its blob a piece at a time.
Status digest_side(ReviewRevisionDigest& digest, const BlobReview& review, const BlobSide& side) {
    digest.length(side.size());
    for (const auto& [path, id] : side) {
        digest.field(path);
        auto content = TRY(blob_content(review, side, path));
        digest.length(content->size);
        TRY(stream_content_file(*content, [&digest](std::string_view piece) -> Status {
            digest.bytes(piece.data(), piece.size());
            return {};
        }));
    }
    return {};
}

} // namespace

Result<BlobReview> load_blob_review(const fs::path& path) {
    BlobReview review{TRY(load_stored_review_naming_blobs(path)), review_blob_folder(path)};
    TRY(check_stored_review_blobs(review.stored, review.folder));
    return review;
}

Result<std::string> blob_review_revision(const BlobReview& review) {
    ReviewRevisionDigest digest;
    digest.field(review.stored.project_id);
    digest.field(review.stored.history_id);
    TRY(digest_side(digest, review, review.stored.before));
    TRY(digest_side(digest, review, review.stored.after));
    return digest.hex();
}

bool blob_path_changed(const BlobSide& before, const BlobSide& after, const std::string& path) {
    auto old_side = before.find(path);
    auto new_side = after.find(path);
    if ((old_side == before.end()) != (new_side == after.end()))
        return true;
    return old_side != before.end() && old_side->second != new_side->second;
}

Result<std::optional<ContentFile>> blob_content(const BlobReview& review, const BlobSide& side,
                                                const std::string& path) {
    auto found = side.find(path);
    if (found == side.end())
        return std::optional<ContentFile>();
    TRY(check_review_blob_id(found->second));
    auto blob = review.folder / found->second;
    auto info = file_info(blob, Links::NoFollow);
    if (!info)
        return failure("Cannot read review blob: " + info.error());
    return std::optional<ContentFile>(ContentFile{found->second, info->size, blob});
}

Result<bool> project_file_holds_content(ProjectHandle& project, const std::string& path,
                                        const ContentFile* content) {
    auto compared = [&]() -> Result<std::optional<bool>> {
        auto name = TRY(enter_folder_of(project, path, MissingFolders::Existing));
        if (!name)
            return std::optional<bool>(content == nullptr);
        auto info = TRY(project.info(*name));
        if (!info)
            return std::optional<bool>(content == nullptr);
        if (info->type != EntryType::File)
            return std::optional<bool>();
        if (!content || info->size != content->size)
            return std::optional<bool>(false);
        auto folder = TRY(project.current_folder());
        auto file = TRY(folder.open_file(
            name->c_str(),
            {.access = Access::Read, .links = Links::NoFollow, .blocking = Blocking::NoWait}));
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
    if (!TRY(project_file_holds_content(project, path, after ? &*after : nullptr)))
        return failure("File changed since review. Keep current contents or reload.");
    reach_accept_step(AcceptStep::UndoFileChecked);
    auto before = TRY(blob_content(review, review.stored.before, path));
    if (before) {
        TRY(naming_path(path, [&]() -> Status {
            auto name = TRY(enter_folder_of(project, path, MissingFolders::Create));
            auto permissions = TRY(permissions_for_write(project, *name, false));
            return project.write_file_atomic(
                *name,
                [&before](const ByteSink& sink) { return stream_content_file(*before, sink); },
                Flush::Now, permissions);
        }()));
    } else {
        TRY(remove_tree_file(project, path));
    }
    reach_accept_step(AcceptStep::UndoFileRestored);
    return {};
}

Status store_blob_review_without(const fs::path& path, BlobReview& review,
                                 const std::vector<std::string>& paths) {
    for (const auto& file : paths) {
        review.stored.before.erase(file);
        review.stored.after.erase(file);
    }
    if (review.stored.before == review.stored.after)
        return remove_stored_review(path);
    return store_review_naming_blobs(path, review.stored);
}

} // namespace quillora
