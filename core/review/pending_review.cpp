#include "core/review/pending_review.hpp"

#include "core/backend/state_store.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/repo_access.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/file_change.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "core/visual/visual_seam.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/uuid.hpp"

#include <algorithm>

namespace quillora {

namespace {

std::function<void(AcceptStep)>& accept_hook() {
    static std::function<void(AcceptStep)> hook;
    return hook;
}

void reached(AcceptStep step) {
    if (accept_hook())
        accept_hook()(step);
}

// A fresh capture of the project's after build for the review's visual part.
void capture_visual_after(const Backend& backend, const std::string& project_id,
                          const std::filesystem::path& root, VisualReview& visual) {
    auto files = scan_project_files(root);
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

Status store_or_remove(const std::filesystem::path& path, const Review& review) {
    if (review.before == review.after)
        return remove_stored_review(path);
    return store_review(path, review);
}

} // namespace

void set_accept_step_hook(std::function<void(AcceptStep)> hook) {
    accept_hook() = std::move(hook);
}

Result<Json> read_pending_review(const Backend& backend, const std::string& project_id) {
    auto guard = TRY(lock_projects(backend));
    auto path = TRY(review_file_path(backend, project_id));
    if (!exists_following_links(path))
        return Json{{"active", false}, {"changes", Json::array()}};
    auto review = TRY(load_stored_review(path, true));
    return Json{
        {"active", review.active},
        {"revision", review_revision(review)},
        {"changes", file_changes_to_json(review.before, review.after, BinaryRule::NotUtf8)}};
}

Result<Json> accept_review_changes(const Backend& backend, const std::string& project_id,
                                   std::vector<std::string> paths, bool undo,
                                   const std::optional<std::string>& expected_revision) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty())
        return failure("No changes selected");

    auto pending = complete_accept_intents(backend, project_id);
    note_history_warning(backend, project_id,
                         pending ? std::nullopt : std::optional<std::string>(pending.error()));

    auto review_path = TRY(review_file_path(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    std::string root_text = project.root.string();

    Review seen;
    {
        auto guard = TRY(lock_projects(backend));
        seen = TRY(load_stored_review(review_path, false));
        if (seen.active)
            return failure("Wait for the agent to finish");
        if (expected_revision && *expected_revision != review_revision(seen))
            return failure("Review changed. Refresh before accepting.");
        for (const auto& path : paths) {
            if (!path_changed(seen.before, seen.after, path))
                return failure("No pending change for this file");
            auto target = TRY(resolve_project_path(project.root, path));
            if (undo)
                TRY(check_review_path(path));
            // Read in place rather than moved out of its result: GCC 12 at -O3 takes the moved
            // optional for an uninitialised one (a false positive).
            const auto current = read_file_if_present(target);
            if (!current)
                return failure(current.error());
            auto after = seen.after.find(path);
            bool as_left = current->bytes
                               ? after != seen.after.end() && after->second == *current->bytes
                               : after == seen.after.end();
            if (as_left)
                continue;
            if (!undo && history_path_state(project.root, path))
                continue;
            return failure("File changed on disk: " + path +
                           ". Refresh the review before accepting.");
        }
    }

    std::optional<std::string> warning;
    if (!undo) {
        TRY(accept_intent_path(backend, project_id));
        AcceptanceIntent intent{clone_review(seen), paths, false};
        auto written = [&]() -> Status {
            auto shared = TRY(lock_data_folder_across_processes(backend));
            return write_accept_intent(backend, shared, project_id, intent);
        }();
        if (!written)
            note_history_warning(backend, project_id, written.error());
        reached(AcceptStep::IntentWritten);
        auto recorded = [&]() -> Status {
            FileMap baseline;
            {
                auto guard = TRY(lock_projects(backend));
                baseline = TRY(collect_review_for_history(backend, guard, project_id));
            }
            TRY(prepare_history_repository(project.root, std::move(baseline)));
            return record_accepted_review(backend, project_id, seen, paths);
        }();
        if (!recorded)
            warning = recorded.error();
        note_history_warning(backend, project_id, warning);
        reached(AcceptStep::HistoryRecorded);
    }

    bool report_rebuild = undo;
    {
        auto guard = TRY(lock_projects(backend));
        auto review = TRY(load_stored_review(review_path, false));
        if (review_revision(review) != review_revision(seen))
            return failure("Review changed while saving history");
        for (const auto& path : paths) {
            if (undo)
                TRY(restore_review_file(project.root, seen, path));
            review.before.erase(path);
            review.after.erase(path);
        }
        if (undo && review.visual)
            capture_visual_after(backend, project_id, project.root, *review.visual);
        TRY(store_or_remove(review_path, review));
        reached(AcceptStep::ReviewStored);
    }

    if (!undo) {
        bool done =
            !warning.has_value() || history_holds_acceptance(backend, project_id, seen, paths);
        if (done) {
            reached(AcceptStep::BeforeIntentDeleted);
            auto intent_path = TRY(accept_intent_path(backend, project_id));
            auto shared = TRY(lock_data_folder_across_processes(backend));
            (void)remove_file(intent_path);
        }
    }
    (void)emit_project_review(backend, {{"projectId", project_id}});
    TRY(spawn_visual_report(backend, project_id, report_rebuild));
    return Json{{"accepted", !undo}, {"historyWarning", warning ? Json(*warning) : Json(nullptr)}};
}

Result<Json> resolve_review_paths(const Backend& backend, const std::string& project_id,
                                  std::vector<std::string> paths, bool undo,
                                  const std::optional<std::string>& expected_revision) {
    auto locked = backend->agent.project_operation_lock.try_lock();
    if (!locked)
        return failure("Project operation in progress. Retry accepting changes.");
    return accept_review_changes(backend, project_id, std::move(paths), undo, expected_revision);
}

Result<Json> refresh_review(const Backend& backend, const std::string& project_id) {
    {
        auto guard = TRY(lock_projects(backend));
        auto path = TRY(review_file_path(backend, project_id));
        auto review = TRY(load_stored_review(path, false));
        if (review.active)
            return failure("Wait for the agent to finish");
        auto project = TRY(find_project(backend, project_id));
        for (const auto& file : union_paths(review.before, review.after)) {
            auto target = TRY(resolve_project_path(project.root, file));
            TRY(check_review_path(file));
            auto current = TRY(read_file_if_present(target));
            if (current.bytes)
                review.after[file] = std::move(*current.bytes);
            else
                review.after.erase(file);
            if (!path_changed(review.before, review.after, file)) {
                review.before.erase(file);
                review.after.erase(file);
            }
        }
        if (review.visual) {
            review.visual->generation = new_uuid_v4();
            capture_visual_after(backend, project_id, project.root, *review.visual);
        }
        TRY(store_or_remove(path, review));
    }
    (void)emit_project_review(backend, {{"projectId", project_id}});
    TRY(spawn_visual_report(backend, project_id, true));
    return read_pending_review(backend, project_id);
}

} // namespace quillora
