#include "core/review/undo_intent.hpp"

#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/replay_claim.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/uuid.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_prefix = "undo-review-";
constexpr std::string_view k_suffix = ".json";

struct UndoIntent {
    std::string revision;
    std::vector<std::string> paths;
};

// The record; nothing when there is none. Fails with the system's text or the reader's message.
Result<std::optional<UndoIntent>> read_undo_intent(const fs::path& path) {
    if (!entry_exists(path))
        return std::optional<UndoIntent>();
    auto text = TRY(read_stored_record(path, k_small_record_bytes));
    auto json = TRY(parse_stored_json(text, path.native()));
    auto revision = json.find("revision");
    auto paths = json.find("paths");
    if (!json.is_object() || revision == json.end() || !revision->is_string() ||
        paths == json.end() || !paths->is_array())
        return failure("Invalid undo record");
    UndoIntent intent{revision->get<std::string>(), {}};
    for (const auto& path : *paths) {
        if (!path.is_string())
            return failure("Invalid undo record");
        intent.paths.push_back(path.get<std::string>());
    }
    return std::optional<UndoIntent>(std::move(intent));
}

} // namespace

Result<fs::path> undo_intent_path(const Backend& backend, const std::string& project_id) {
    TRY(parse_uuid(project_id));
    auto folder = TRY(data_folder(backend));
    return folder / (std::string(k_prefix) + project_id + std::string(k_suffix));
}

Status write_undo_intent(const Backend& backend, const ProjectsGuard& held,
                         const std::string& project_id, const Review& review,
                         const std::vector<std::string>& paths) {
    return write_undo_intent(backend, held, project_id, review_revision(review), paths);
}

Status write_undo_intent(const Backend& backend, const ProjectsGuard&,
                         const std::string& project_id, const std::string& revision,
                         const std::vector<std::string>& paths) {
    auto path = TRY(undo_intent_path(backend, project_id));
    OrderedJson json;
    json["revision"] = revision;
    json["paths"] = paths;
    return write_json_store(path, json);
}

Status remove_undo_intent(const Backend& backend, const ProjectsGuard&,
                          const std::string& project_id) {
    auto path = TRY(undo_intent_path(backend, project_id));
    if (!entry_exists(path))
        return {};
    return remove_file(path);
}

namespace {

// What an undo record asks for: the review it undoes, as stored, and the paths.
struct UndoToFinish {
    UndoIntent intent;
    BlobReview review;
};

// Reads the project's record and its review (a step on the data folder's stores): the undo left
// to finish, or nothing when there is none. A record whose review is gone, was stored since or
// has changed is removed.
Result<std::optional<UndoToFinish>> read_undo_to_finish(const Backend& backend,
                                                        const ProjectsGuard& held,
                                                        const std::string& project_id) {
    auto path = TRY(undo_intent_path(backend, project_id));
    auto intent = TRY(read_undo_intent(path));
    if (!intent)
        return std::optional<UndoToFinish>();
    auto review_path = TRY(review_file_path(backend, project_id));
    if (!entry_exists(review_path)) {
        TRY(remove_undo_intent(backend, held, project_id));
        return std::optional<UndoToFinish>();
    }
    auto review = TRY(load_blob_review(review_path));
    // The undo was stored (or the review changed since): nothing is left to put back.
    if (review.stored.active || TRY(blob_review_revision(review)) != intent->revision) {
        TRY(remove_undo_intent(backend, held, project_id));
        return std::optional<UndoToFinish>();
    }
    return std::optional<UndoToFinish>(UndoToFinish{std::move(*intent), std::move(review)});
}

// Puts back, in the project `root` (through its opening `handle`), each file of the undo still as
// the review left it; answers the paths that leave the review (put back, or back already). A file
// changed since by someone else stays as it is, and in the review. A step in the project's folder
// alone.
Result<std::vector<std::string>> put_back_undo_files(const fs::path& root, ProjectHandle& handle,
                                                     const UndoToFinish& undo) {
    const BlobReview& seen = undo.review;
    std::vector<std::string> settled;
    for (const auto& file : undo.intent.paths) {
        if (!blob_path_changed(seen.stored.before, seen.stored.after, file))
            continue;
        TRY(resolve_project_path(root, file));
        TRY(check_review_path(file));
        // Hashed as a stream, never read whole.
        auto after = TRY(blob_content(seen, seen.stored.after, file));
        auto before = TRY(blob_content(seen, seen.stored.before, file));
        if (TRY(project_file_holds_content(handle, file, after ? &*after : nullptr)))
            TRY(restore_review_file(root, handle, seen, file));
        else if (!TRY(project_file_holds_content(handle, file, before ? &*before : nullptr)))
            continue; // changed since by someone else: it stays, and in the review
        settled.push_back(file);
    }
    return settled;
}

// Takes the settled paths out of `review` and stores what is left (a review left without
// changes is removed), then removes the record (steps on the stores).
Status store_undone_review(const Backend& backend, const ProjectsGuard& held,
                           const std::string& project_id, BlobReview review,
                           const std::vector<std::string>& settled) {
    auto review_path = TRY(review_file_path(backend, project_id));
    TRY(store_blob_review_without(review_path, review, settled));
    return remove_undo_intent(backend, held, project_id);
}

} // namespace

Status finish_undo_intent(const Backend& backend, const ProjectsGuard& held,
                          const std::string& project_id) {
    auto undo = TRY(read_undo_to_finish(backend, held, project_id));
    if (!undo)
        return {};
    auto project = TRY(find_project(backend, project_id));
    auto handle = TRY(open_project_handle(project.root));
    auto settled = TRY(put_back_undo_files(project.root, handle, *undo));
    return store_undone_review(backend, held, project_id, std::move(undo->review), settled);
}

Status replay_undo_intent(const Backend& backend, const std::string& project_id) {
    std::optional<UndoToFinish> undo;
    std::optional<FileLock> claim;
    Project project;
    {
        auto held = TRY(lock_projects(backend));
        undo = TRY(read_undo_to_finish(backend, held, project_id));
        if (!undo)
            return {};
        auto claimed = TRY(claim_replay_record(held, TRY(undo_intent_path(backend, project_id))));
        if (!claimed)
            return {}; // another instance's replay finishes it
        claim.emplace(std::move(*claimed));
        project = TRY(find_project(backend, project_id));
    }
    // The project's files are put back outside the projects lock: a stall there holds up only
    // this project's commands (at its start-up gate) and, through the claim, other instances'
    // work on its review and history.
    auto handle = TRY(open_project_handle(project.root));
    auto settled = TRY(put_back_undo_files(project.root, handle, *undo));
    // The review read before is let go before it is read again.
    const std::string revision = std::move(undo->intent.revision);
    undo.reset();
    auto held = TRY(lock_projects(backend));
    // The claim kept every other change of the review's files off; should they have changed all
    // the same, the files put back are left as they are and the review is read again by its next
    // resolution or refresh. What the claim does not keep off (a steering prompt, the visual
    // report's state, the chain detached by a turn's start) is kept: the review stored is the one
    // read now, not the one read before the lock was let go.
    auto review_path = TRY(review_file_path(backend, project_id));
    if (!entry_exists(review_path))
        return remove_undo_intent(backend, held, project_id);
    auto now = TRY(load_blob_review(review_path));
    if (now.stored.active || TRY(blob_review_revision(now)) != revision)
        return remove_undo_intent(backend, held, project_id);
    return store_undone_review(backend, held, project_id, std::move(now), settled);
}

std::vector<std::string> undo_intent_projects(const Backend& backend) {
    std::vector<std::string> ids;
    auto folder = data_folder(backend);
    if (!folder)
        return ids;
    auto listing = Folder::open(*folder, Links::NoFollow);
    while (listing) {
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        auto name = (*entry)->name_view();
        if (name.size() > k_prefix.size() + k_suffix.size() && name.starts_with(k_prefix) &&
            name.ends_with(k_suffix))
            ids.emplace_back(
                name.substr(k_prefix.size(), name.size() - k_prefix.size() - k_suffix.size()));
    }
    return ids;
}

} // namespace quillora
