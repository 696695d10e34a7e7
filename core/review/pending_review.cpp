#include "core/review/pending_review.hpp"

#include "core/backend/state_store.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/review/file_change.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/keep_by_blobs.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/replay_claim.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_listing.hpp"
#include "core/review/review_refresh.hpp"
#include "core/review/review_restore.hpp"
#include "core/review/review_store.hpp"
#include "core/review/review_undo.hpp"
#include "core/review/turn_review.hpp"
#include "core/review/undo_intent.hpp"
#include "core/visual/visual_seam.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <cerrno>

namespace quillora {

namespace {

constexpr const char* k_resolution_busy = "Project operation in progress. Retry accepting changes.";

std::function<void(AcceptStep)>& accept_hook() {
    static std::function<void(AcceptStep)> hook;
    return hook;
}

Status store_or_remove(const std::filesystem::path& path, const Review& review) {
    if (review.before == review.after)
        return remove_stored_review(path);
    return store_review(path, review);
}

// Checks the files of a keep of `paths` of `review` in the project `root` (read through
// `project`): each has a pending change and is as the review left it, or as the history holds it
// already. A failure of the system is its text alone (system_text_alone).
Status check_batch_files(const std::filesystem::path& root, ProjectHandle& project,
                         const Review& review, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (!path_changed(review.before, review.after, path))
            return failure("No pending change for this file");
        TRY(resolve_project_path(root, path));
        // Compared a piece at a time, never read whole.
        auto after = review.after.find(path);
        auto as_left = project_file_holds(project, path,
                                          after == review.after.end() ? nullptr : &after->second);
        if (!as_left)
            return failure(system_text_alone(as_left.error()));
        if (*as_left)
            continue;
        if (history_path_state(root, path))
            continue;
        return failure("File changed on disk: " + path + ". Refresh the review before accepting.");
    }
    return {};
}

// What one resolution works on.
struct Resolution {
    const std::string& project_id;
    const std::filesystem::path& root;
    const std::filesystem::path& review_path;
    const std::vector<std::string>& paths; // sorted, without duplicates, not empty
};

// Checks the chosen paths of the stored review, records the keep in the history (through its
// intent), and stores what remains of the review. Runs from reading the review to storing it
// under the projects lock and the data folder's lock (`held`), the history step included: no
// other resolution, of this instance or another, sees the review between the commit and its
// update, and a failure before the history step has committed nothing. Returns the history
// warning.
Result<std::optional<std::string>> keep_locked(const Backend& backend, const ProjectsGuard& held,
                                               const Resolution& job,
                                               const std::optional<std::string>& expected) {
    // The review is worked on through its blob ids: its contents are hashed, written into the
    // intent and recorded a piece at a time, never held.
    auto review = TRY(load_blob_review(job.review_path));
    if (review.stored.active)
        return failure("Wait for the agent to finish");
    if (expected && *expected != TRY(blob_review_revision(review)))
        return failure("Review changed. Refresh before accepting.");
    // The history's first version takes the review's contents before it in place of the disk's,
    // read whole: a content the whole could never hold is refused at once, by its path, before
    // anything is written.
    const bool first_version = !history_has_first_version(job.root);
    if (first_version)
        TRY(check_review_contents_fit(review));
    // The project folder, opened once: every file of the batch is read through it.
    auto project = TRY(open_project_handle(job.root));
    TRY(check_kept_blob_files(job.root, project, review, job.paths));
    // The history's operation id, checking every blob of the chain on the way.
    const auto operation_id = TRY(blob_review_revision(review, job.paths));

    std::optional<std::string> warning;
    auto intent_path = TRY(accept_intent_path(backend, job.project_id));
    if (auto written = write_blob_accept_intent(intent_path, review, job.paths, false); !written)
        note_history_warning(backend, job.project_id, written.error());
    reach_accept_step(AcceptStep::IntentWritten);
    auto recorded = [&]() -> Status {
        FilePatch kept;
        if (first_version)
            kept = TRY(stored_review_base_contents(backend, held, job.project_id));
        auto shutdown = backend.subscribe_shutdown();
        TRY(prepare_history_repository_from_disk(job.root, kept, &shutdown));
        return record_kept_blobs(backend, job.project_id, review, job.paths, operation_id);
    }();
    if (!recorded)
        warning = recorded.error();
    note_history_warning(backend, job.project_id, warning);
    reach_accept_step(AcceptStep::HistoryRecorded);

    TRY(store_blob_review_without(job.review_path, review, job.paths));
    reach_accept_step(AcceptStep::ReviewStored);

    if (!warning || history_holds_operation(backend, job.project_id, operation_id)) {
        reach_accept_step(AcceptStep::BeforeIntentDeleted);
        (void)remove_file(intent_path);
    }
    return warning;
}

} // namespace

void set_accept_step_hook(std::function<void(AcceptStep)> hook) {
    accept_hook() = std::move(hook);
}

void reach_accept_step(AcceptStep step) {
    if (accept_hook())
        accept_hook()(step);
}

Result<Json> read_pending_review(const Backend& backend, const std::string& project_id) {
    auto pieces = TRY(read_pending_review_pieces(backend, project_id));
    return Json::parse(join_json_pieces(pieces));
}

Result<Json> accept_review_changes(const Backend& backend, const std::string& project_id,
                                   std::vector<std::string> paths, bool undo,
                                   const std::optional<std::string>& expected_revision) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty())
        return failure("No changes selected");

    // While a start-up replay (of another instance) finishes the project's undo or keep, the
    // review is its own.
    {
        auto guard = TRY(lock_projects(backend));
        TRY(check_no_replay_claim(backend, guard, project_id, k_resolution_busy));
    }
    auto project = TRY(find_project(backend, project_id));
    // The history step of the resolution begins at its entry: the finish of an earlier keep and
    // this keep's recording compare the project and its repository with what they are now, so
    // a `.git` swapped for a link once the intent is written receives nothing. A link at the
    // project's path is refused; any other failure to note them is met again by the step.
    HistoryStepBeginning step;
    if (auto begun = step.begin(project.root);
        !begun && begun.error().ends_with(ProjectHandle::k_project_folder_is_link))
        return failure(begun.error());
    auto pending = complete_accept_intents(backend, project_id);
    note_history_warning(backend, project_id,
                         pending ? std::nullopt : std::optional<std::string>(pending.error()));

    auto review_path = TRY(review_file_path(backend, project_id));
    std::optional<std::string> warning;
    {
        auto guard = TRY(lock_projects(backend));
        TRY(check_no_replay_claim(backend, guard, project_id, k_resolution_busy));
        // An undo an earlier run left half done is finished before anything else is resolved.
        (void)finish_undo_intent(backend, guard, project_id);
        if (undo) {
            TRY(undo_review_paths(backend, guard, project_id, project.root, review_path, paths,
                                  expected_revision));
        } else {
            Resolution resolution{project_id, project.root, review_path, paths};
            warning = TRY(keep_locked(backend, guard, resolution, expected_revision));
        }
    }
    (void)emit_project_review(backend, {{"projectId", project_id}});
    TRY(spawn_visual_report(backend, project_id, undo));
    return Json{{"accepted", !undo}, {"historyWarning", warning ? Json(*warning) : Json(nullptr)}};
}

Result<Json> resolve_review_paths(const Backend& backend, const std::string& project_id,
                                  std::vector<std::string> paths, bool undo,
                                  const std::optional<std::string>& expected_revision) {
    auto locked = backend->agent.project_operation_lock.try_lock();
    if (!locked)
        return failure(k_resolution_busy);
    return accept_review_changes(backend, project_id, std::move(paths), undo, expected_revision);
}

Result<Json> refresh_review(const Backend& backend, const std::string& project_id) {
    TRY(refresh_stored_review(backend, project_id));
    (void)emit_project_review(backend, {{"projectId", project_id}});
    TRY(spawn_visual_report(backend, project_id, true));
    return read_pending_review(backend, project_id);
}

namespace {

// The keep of `intent` (explicit) repeated by the start-up: true once the review has been read
// under the projects lock, found as the intent saw it, and the intent claimed; false when the
// keep cannot be repeated (the review changed, is active, or the intent changed since `seen`).
// Nothing when another instance's replay holds the claim. The history step runs outside the
// projects lock, on the files checked through the opening made here.
struct HeldKeep {
    Review review;
    OpenProject project;
    FileLock claim;
};
Result<std::optional<HeldKeep>> hold_kept_intent(const Backend& backend,
                                                 const std::string& project_id,
                                                 const IntentFile& file, bool& claimed_elsewhere) {
    auto held = TRY(lock_projects(backend));
    auto review_path = TRY(review_file_path(backend, project_id));
    auto review = TRY(load_stored_review(review_path, false));
    if (review.active)
        return failure("Wait for the agent to finish");
    if (review_revision(review) != review_revision(file.intent.review))
        return failure("Review changed. Refresh before accepting.");
    auto now = TRY(read_accept_intent_file(backend, project_id));
    if (!now || now->text != file.text)
        return failure("Acceptance intent changed");
    auto claim = TRY(claim_replay_record(held, TRY(accept_intent_path(backend, project_id))));
    if (!claim) {
        claimed_elsewhere = true;
        return std::optional<HeldKeep>();
    }
    auto project = TRY(open_project(backend, project_id));
    return std::optional<HeldKeep>(
        HeldKeep{std::move(review), std::move(project), std::move(*claim)});
}

} // namespace

bool replay_kept_intent(const Backend& backend, const std::string& project_id,
                        const IntentFile& file) {
    bool claimed_elsewhere = false;
    auto keep = hold_kept_intent(backend, project_id, file, claimed_elsewhere);
    if (claimed_elsewhere)
        return true;
    if (!keep)
        return false;
    const Review& seen = (*keep)->review;
    const auto& paths = file.intent.paths;
    const auto& root = (*keep)->project.project.root;
    // The keep's history step begins with the project as it was opened above: its checks and
    // its recording compare against this beginning, never against a place noted afresh.
    HistoryStepBeginning step;
    if (!step.begin(root) || !check_same_folder(root, (*keep)->project.handle, step.opening()))
        return false;
    // The project's files and its history, outside the projects lock: a stall there holds up
    // only this project's commands (at its start-up gate) and, through the claim, other
    // instances' work on its review and history.
    if (!check_batch_files(root, (*keep)->project.handle, seen, paths))
        return false;
    std::optional<std::string> warning;
    auto recorded = [&]() -> Status {
        auto shutdown = backend.subscribe_shutdown();
        TRY(prepare_history_repository_from_disk(root, review_base_contents(&seen), &shutdown));
        return record_accepted_review(backend, project_id, seen, paths);
    }();
    if (!recorded)
        warning = recorded.error();
    note_history_warning(backend, project_id, warning);
    reach_accept_step(AcceptStep::HistoryRecorded);
    {
        auto held = lock_projects(backend);
        if (!held)
            return true;
        auto review_path = review_file_path(backend, project_id);
        if (!review_path)
            return true;
        // The claim kept every other resolution off the review: one changed all the same is
        // left as it is, and the intent with it, for the next start.
        auto review = load_stored_review(*review_path, false);
        if (!review || review->active || review_revision(*review) != review_revision(seen))
            return true;
        for (const auto& path : paths) {
            review->before.erase(path);
            review->after.erase(path);
        }
        if (!store_or_remove(*review_path, *review))
            return true;
        reach_accept_step(AcceptStep::ReviewStored);
    }
    if (!warning || history_holds_acceptance(backend, project_id, seen, paths)) {
        reach_accept_step(AcceptStep::BeforeIntentDeleted);
        (void)remove_accept_intent_if_unchanged(backend, project_id, file.text);
    }
    (void)emit_project_review(backend, {{"projectId", project_id}});
    return true;
}

} // namespace quillora
