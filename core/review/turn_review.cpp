#include "core/review/turn_review.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/visual/visual_seam.hpp"
#include "platform/fs/file_status.hpp"

namespace quillora {

namespace {

// The turn's files become the after side of the review; an earlier review in the chain is folded
// in (or restored when the turn changed nothing).
void merge_turn(Review& review, FileMap turn_files) {
    auto previous = std::move(review.previous);
    if (previous && turn_files == review.before) {
        review = std::move(*previous);
        return;
    }
    if (previous) {
        review.visual.reset();
        for (const auto* side : {&previous->before, &previous->after}) {
            for (const auto& [path, bytes] : *side) {
                if (!path_changed(previous->before, previous->after, path))
                    continue;
                auto before = previous->before.find(path);
                if (before != previous->before.end())
                    review.before[path] = before->second;
                else
                    review.before.erase(path);
            }
        }
    }
    if (review.visual) {
        review.visual->after.reset();
        review.visual->state = "preparing";
    }
    review.after = std::move(turn_files);
    review.active = false;
}

void drop_unchanged_paths(Review& review) {
    std::vector<std::string> unchanged;
    for (const auto& [path, bytes] : review.before) {
        auto after = review.after.find(path);
        if (after != review.after.end() && after->second == bytes)
            unchanged.push_back(path);
    }
    for (const auto& path : unchanged) {
        review.before.erase(path);
        review.after.erase(path);
    }
}

} // namespace

Status update_turn_review(const Backend& backend, const std::string& project_id) {
    bool report = false;
    {
        auto guard = TRY(lock_projects(backend));
        auto path = TRY(review_file_path(backend, project_id));
        if (!exists_following_links(path))
            return {};
        auto review = TRY(load_stored_review(path, false));
        if (!review.active)
            return {};
        auto project = TRY(find_project(backend, project_id));
        // A name that is not UTF-8 stays out of the review: two such names could fall on one key.
        std::vector<std::string> unnamed;
        auto files = TRY(scan_project_files(project.root, unnamed));
        std::optional<Result<std::string>> captured;
        if (review.visual)
            captured = capture_review_build(backend, project_id, review.visual->main, files);

        merge_turn(review, std::move(files));
        if (captured && review.visual && review.visual->state == "preparing") {
            if (*captured) {
                review.visual->after = **captured;
            } else {
                review.visual->after.reset();
                review.visual->state = "unavailable";
                review.visual->error = captured->error();
            }
        }
        drop_unchanged_paths(review);
        if (review.before == review.after)
            TRY(remove_stored_review(path));
        else
            TRY(store_review(path, review));
        report = review.visual.has_value() && review.before != review.after;
    }
    (void)emit_project_review(backend, {{"projectId", project_id}});
    if (report)
        TRY(spawn_visual_report(backend, project_id, true));
    return {};
}

Status spawn_visual_report(const Backend& backend, const std::string& project_id, bool rebuild) {
    if (!runtime_available())
        return {};
    auto guard = begin_operation(backend);
    if (!guard)
        return {};
    auto task = start_visual_report_task(std::move(*guard), backend, project_id, rebuild);
    auto tasks = TRY(backend->agent.background_tasks.lock());
    std::erase_if(*tasks, [](const Task<void>& other) { return other.is_finished(); });
    if (task)
        tasks->push_back(std::move(*task));
    return {};
}

Status ensure_history_for_turn(const Backend& backend, const std::string& project_id) {
    std::optional<FileMap> scanned;
    return ensure_history_for_turn(backend, project_id, scanned);
}

Status ensure_history_for_turn(const Backend& backend, const std::string& project_id,
                               std::optional<FileMap>& scanned) {
    auto project = TRY(find_project(backend, project_id));
    scanned = TRY(scan_project_files_with_hidden(project.root));
    // The map is copied only when the history takes it as its first commit.
    auto shutdown = backend.subscribe_shutdown();
    return prepare_history_repository(
        project.root, [&]() -> Result<FileMap> { return *scanned; }, &shutdown);
}

void note_history_warning(const Backend& backend, const std::string& project_id,
                          const std::optional<std::string>& warning) {
    if (warning) {
        auto shutdown = backend.subscribe_shutdown();
        if (auto project = find_project(backend, project_id))
            set_history_warning(project->root, *warning, &shutdown);
    }
    if (backend->events)
        backend->events->emit(events::History{project_id, warning});
}

} // namespace quillora
