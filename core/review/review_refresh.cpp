#include "core/review/review_refresh.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/replay_claim.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/review_store.hpp"
#include "core/review/review_undo.hpp"
#include "core/review/undo_intent.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <set>

namespace quillora {

namespace {

// The blob of the file `path` of the project as it is now, stored in `folder` as a stream (noted
// in `written`); none when there is no file there, or a file stands where a folder on its way
// was. A folder or a link at the path fails, as read_tree_file fails: "<path>: <text>".
Result<std::optional<std::string>> store_current_file(ProjectHandle& project,
                                                      const std::string& path,
                                                      const std::filesystem::path& folder,
                                                      FlushBatch& written) {
    auto stored = [&]() -> Result<std::optional<std::string>> {
        auto name = TRY(enter_folder_of(project, path, MissingFolders::Existing));
        if (!name)
            return std::optional<std::string>();
        auto file = TRY(project.open_to_read(*name));
        if (!file)
            return std::optional<std::string>();
        return std::optional<std::string>(TRY(write_review_blob_of_file(folder, *file, written)));
    }();
    if (!stored && stored.error().ends_with(os_error_text(ENOTDIR)))
        return std::optional<std::string>();
    if (!stored)
        return failure(path + ": " + stored.error());
    return stored;
}

// Every path of both sides of the review's top level, in path order, each once.
std::vector<std::string> reviewed_paths(const BlobReview& review) {
    std::set<std::string> paths;
    for (const auto* side : {&review.stored.before, &review.stored.after})
        for (const auto& [path, id] : *side)
            paths.insert(path);
    return {paths.begin(), paths.end()};
}

} // namespace

Status refresh_stored_review(const Backend& backend, const std::string& project_id) {
    auto guard = TRY(lock_projects(backend));
    TRY(check_no_replay_claim(backend, guard, project_id, k_project_locked_message));
    (void)finish_undo_intent(backend, guard, project_id);
    auto path = TRY(review_file_path(backend, project_id));
    auto review = TRY(load_blob_review(path));
    // Every blob is checked, as a whole load of the review reads them.
    TRY(check_stored_review_blobs(review.stored, review.folder));
    if (review.stored.active)
        return failure("Wait for the agent to finish");
    // Every file is read through the project folder opened here: a link put at the registered
    // path, or in a folder's place, meanwhile is not followed.
    auto opened = TRY(open_project(backend, project_id));
    const auto& project = opened.project;
    // The blob folder holds every blob the review names: a path is only read into it.
    FlushBatch written;
    auto& before = review.stored.before;
    auto& after = review.stored.after;
    for (const auto& file : reviewed_paths(review)) {
        TRY(resolve_project_path(project.root, file));
        TRY(check_review_path(file));
        auto current = TRY(store_current_file(opened.handle, file, review.folder, written));
        if (current)
            after[file] = std::move(*current);
        else
            after.erase(file);
        if (!blob_path_changed(before, after, file)) {
            before.erase(file);
            after.erase(file);
        }
    }
    if (review.stored.visual) {
        review.stored.visual->generation = new_uuid_v4();
        capture_visual_after(backend, project_id, opened.handle, project.root,
                             *review.stored.visual);
    }
    // The new blobs reach the disk before a review file names them.
    TRY(flush_review_blobs(written));
    return store_blob_review_without(path, review, {});
}

} // namespace quillora
