#include "core/review/review_undo.hpp"

#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/undo_intent.hpp"
#include "core/visual/visual_seam.hpp"

namespace quillora {

void capture_visual_after(const Backend& backend, const std::string& project_id,
                          ProjectHandle& project, const std::filesystem::path& root,
                          VisualReview& visual) {
    auto files = scan_held_project_files(project, root);
    auto captured = files ? capture_review_build(backend, project_id, visual.main, *files)
                          : Result<std::string>(failure(files.error()));
    if (captured) {
        visual.after = *captured;
        visual.state = "preparing";
        visual.error.reset();
    } else {
        visual.after.reset();
        visual.state = "unavailable";
        visual.error = captured.error();
    }
}

namespace {

// Checks each path of an undo: changed by the review, and its file as the review left it (hashed
// as a stream). A failure of the system is its text alone (system_text_alone).
Status check_undo_files(const std::filesystem::path& root, ProjectHandle& project,
                        const BlobReview& review, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (!blob_path_changed(review.stored.before, review.stored.after, path))
            return failure("No pending change for this file");
        TRY(resolve_project_path(root, path));
        TRY(check_review_path(path));
        auto after = TRY(blob_content(review, review.stored.after, path));
        auto as_left = project_file_holds_content(project, path, after ? &*after : nullptr);
        if (!as_left)
            return failure(system_text_alone(as_left.error()));
        if (!*as_left)
            return failure("File changed on disk: " + path +
                           ". Refresh the review before accepting.");
    }
    return {};
}

} // namespace

Status undo_review_paths(const Backend& backend, const ProjectsGuard& held,
                         const std::string& project_id, const std::filesystem::path& root,
                         const std::filesystem::path& review_path,
                         const std::vector<std::string>& paths,
                         const std::optional<std::string>& expected) {
    auto review = TRY(load_blob_review(review_path));
    if (review.stored.active)
        return failure("Wait for the agent to finish");
    auto revision = TRY(blob_review_revision(review));
    if (expected && *expected != revision)
        return failure("Review changed. Refresh before accepting.");
    // The project folder, opened once: every file of the batch is read, written and removed
    // through it.
    auto project = TRY(open_project_handle(root));
    TRY(check_undo_files(root, project, review, paths));
    // Recorded before the first file is put back, so that an undo cut short is finished from the
    // record rather than left with some files back and the review unchanged.
    TRY(write_undo_intent(backend, held, project_id, revision, paths));
    for (const auto& path : paths) {
        // A failure is answered as it was before the record: the record is only for a run that
        // is killed, not for one that reports what stopped it. The system's text goes alone, as
        // the file commands give it.
        if (auto restored = restore_review_file(root, project, review, path); !restored) {
            (void)remove_undo_intent(backend, held, project_id);
            return failure(system_text_alone(restored.error()));
        }
    }
    if (review.stored.visual)
        capture_visual_after(backend, project_id, project, root, *review.stored.visual);
    TRY(store_blob_review_without(review_path, review, paths));
    reach_accept_step(AcceptStep::ReviewStored);
    (void)remove_undo_intent(backend, held, project_id);
    return {};
}

} // namespace quillora
