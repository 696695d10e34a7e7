#include "core/review/turn_review.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/unread_copies.hpp"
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

// The stored review as it was seen before the project was read without the lock.
struct SeenReview {
    std::filesystem::path path;
    std::string revision;
};

// Under the projects lock: the active stored review; nothing when there is no review or it is not
// active.
Result<std::optional<SeenReview>> see_active_review(const Backend& backend,
                                                    const std::string& project_id) {
    auto guard = TRY(lock_projects(backend));
    auto path = TRY(review_file_path(backend, project_id));
    if (!exists_following_links(path))
        return std::nullopt;
    // A review that is not active is left alone unread: its contents may be larger than the
    // program may hold. The revision of an active one is made from its blobs a piece at a time.
    if (!TRY(stored_review_is_active(path)))
        return std::nullopt;
    auto review = TRY(load_blob_review(path));
    if (!review.stored.active)
        return std::nullopt;
    return SeenReview{path, TRY(blob_review_revision(review))};
}

// Reads the project's files without any lock, through the command's opening of its folder.
Result<FileMap> read_turn_files(OpenProject& project) {
    // A name that is not UTF-8 stays out of the review: two such names could fall on one key.
    std::vector<std::string> unnamed;
    return scan_held_project_files(project.handle, project.project.root, unnamed);
}

enum class Merged { Done, ReviewChanged };

// Under the projects lock again: captures the after build (written in the data folder only) and
// folds the files read into the review, unless the review was changed meanwhile (read again then)
// or is no longer active (nothing to do).
Result<Merged> merge_turn_files(const Backend& backend, const std::string& project_id,
                                const SeenReview& seen, FileMap files, bool& report) {
    auto guard = TRY(lock_projects(backend));
    if (!exists_following_links(seen.path) || !TRY(stored_review_is_active(seen.path)))
        return Merged::Done;
    auto review = TRY(load_stored_review(seen.path, false));
    if (!review.active)
        return Merged::Done;
    if (review_revision(review) != seen.revision)
        return Merged::ReviewChanged;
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
        TRY(remove_stored_review(seen.path));
    else
        TRY(store_review(seen.path, review));
    report = review.visual.has_value() && review.before != review.after;
    return Merged::Done;
}

// How many times the project is read again when its review changed while it was read.
constexpr int k_turn_review_attempts = 3;

} // namespace

Status update_turn_review(const Backend& backend, const std::string& project_id) {
    bool report = false;
    // The project folder, opened once there is a review to update (not under the projects lock:
    // a link at its path is refused there), and read through that opening at every attempt.
    std::optional<OpenProject> project;
    for (int attempt = 0;; ++attempt) {
        auto seen = TRY(see_active_review(backend, project_id));
        if (!seen)
            return {};
        if (!project)
            project.emplace(TRY(open_project(backend, project_id)));
        // The project is read without the projects lock: a project on a slow or stalled file
        // system holds up only its own review, never another project's commands.
        auto files = TRY(read_turn_files(*project));
        auto merged = TRY(merge_turn_files(backend, project_id, *seen, std::move(files), report));
        if (merged == Merged::Done)
            break;
        if (attempt + 1 == k_turn_review_attempts)
            return failure("Review changed while the project was read: " + project_id);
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
    std::optional<SplitScan> scanned;
    return ensure_history_for_turn(backend, project_id, scanned);
}

Status ensure_history_for_turn(const Backend& backend, const std::string& project_id,
                               std::optional<SplitScan>& scanned) {
    // Read through one opening of the project folder: a link or another folder put at its path,
    // or in a sub-folder's place, meanwhile is never read.
    auto project = TRY(open_project(backend, project_id));
    const auto& root = project.project.root;
    scanned = TRY(scan_held_project_files_split(project.handle, root));
    // The history's first commit is made of these files in the folder at the project's path:
    // a folder put there while they were read is not the one they came from.
    TRY(project.handle.enter_existing(""));
    TRY(project.handle.check());
    // The files read are copied, their copy counted as they are, only when the history takes
    // them as its first commit. The files left unread are then read through the same opening,
    // each once: copied out of the project as it is read, the copy recorded by the history and
    // kept with the scan, so that a new proposal made from the scan holds the same bytes.
    auto shutdown = backend.subscribe_shutdown();
    auto stop = backend.shutdown_check();
    MemoryAccount::Charge copied_room;
    auto open_copy = [&](const std::string& path) -> Result<std::optional<File>> {
        if (!scanned->copies)
            scanned->copies = TRY(UnreadCopies::make(TRY(proposals_root(backend))));
        auto& copies = *scanned->copies;
        auto id = TRY(copies.take(
            path, [&] { return open_unread_file(project.handle, root, path); }, root / path, stop));
        if (!id)
            return std::optional<File>();
        return std::optional<File>(TRY(open_regular_file(copies.folder() / *id, Links::NoFollow)));
    };
    return prepare_history_repository_from_scan(
        root,
        [&]() -> Result<ScannedFirstVersion> {
            copied_room =
                MemoryAccount::process().count(scanned->room.bytes(), MemoryAccount::Kind::Answer);
            return ScannedFirstVersion{scanned->read, scanned->unread, open_copy};
        },
        &shutdown);
}

void note_history_warning(const Backend& backend, const std::string& project_id,
                          const std::optional<std::string>& warning) {
    if (warning) {
        auto shutdown = backend.subscribe_shutdown();
        if (auto project = open_project(backend, project_id))
            set_history_warning(project->handle, project->project.root, *warning, &shutdown);
    }
    if (backend->events)
        backend->events->emit(events::History{project_id, warning});
}

} // namespace quillora
