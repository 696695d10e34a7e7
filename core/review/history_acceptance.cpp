/*
 * Carries accepted reviews into the project's history by way of an intent file in the data folder,
 * so that an acceptance cut short can be finished later. The intent is written first, the changes
 * are then recorded under an id derived from the review and its paths, and the file goes once the
 * history has them, provided it still holds the text that was read. A review's previous part is
 * settled the same way, on a background task when a runtime is available. The stored review also
 * serves to work out the contents from before it, which the history takes as its baseline.
 */
#include "core/review/history_acceptance.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/registry.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/uuid.hpp"

#include <algorithm>

namespace quillora {

namespace fs = std::filesystem;

Result<fs::path> accept_intent_path(const Backend& backend, const std::string& project_id) {
    // An id that does not parse as a UUID fails here, before it becomes part of a file name.
    TRY(parse_uuid(project_id));
    auto folder = TRY(data_folder(backend));
    return folder / ("history-accept-" + project_id + ".json");
}

// The guard is not used, only demanded: it shows that the caller holds the data folder's lock
// while the file is replaced.
Status write_accept_intent(const Backend& backend, const DataFolderGuard&,
                           const std::string& project_id, const AcceptanceIntent& intent) {
    auto path = TRY(accept_intent_path(backend, project_id));
    auto text = TRY(serialize_acceptance_intent(intent));
    return write_file_atomic(path, text);
}

// No file gives an empty optional; a file that cannot be read or decoded is a failure. The text is
// returned beside the intent because finish_accept_intent later compares it with what is on disk.
Result<std::optional<IntentFile>>
read_accept_intent_file(const Backend& backend, const std::string& project_id, RoomWait wait) {
    auto path = TRY(accept_intent_path(backend, project_id));
    if (!exists_following_links(path))
        return std::optional<IntentFile>{};
    IntentFile file;
    // Counted with room for the intent decoded from it while the file is held.
    auto counted = TRY(read_counted_file(path, k_content_record_bytes, ReadCost::TextAndDecoded,
                                         backend.shutdown_check(), wait));
    file.text = std::move(counted.text);
    file.charge = std::move(counted.charge);
    file.intent = TRY(decode_stored_record(
        path.native(), [&] { return deserialize_acceptance_intent(file.text); }));
    return std::optional<IntentFile>(std::move(file));
}

Result<std::optional<AcceptanceIntent>> read_accept_intent(const Backend& backend,
                                                           const std::string& project_id) {
    auto file = TRY(read_accept_intent_file(backend, project_id));
    if (!file)
        return std::optional<AcceptanceIntent>{};
    return std::optional<AcceptanceIntent>(std::move(file->intent));
}

// Compares and removes under one hold of the data folder's lock, so that a writer holding that
// lock cannot put a new intent there between the two. A differing file is left in place and counts
// as success.
Status remove_accept_intent_if_unchanged(const Backend& backend, const std::string& project_id,
                                         std::string_view seen) {
    auto path = TRY(accept_intent_path(backend, project_id));
    auto shared = TRY(lock_data_folder_across_processes(backend));
    std::size_t at = 0;
    bool same = true;
    auto read = read_file_no_follow_in_pieces(path, [&](std::span<const std::uint8_t> piece) {
        // `at` counts the bytes matched so far and never passes seen.size(), so the subtraction
        // cannot wrap. With 10 bytes seen and pieces of 6 and 5, the second is refused because
        // only 4 are left, and nothing is read past the end of `seen`.
        same = same && piece.size() <= seen.size() - at &&
               std::equal(
                   piece.begin(), piece.end(), seen.begin() + at,
                   [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
        at += same ? piece.size() : 0;
    });
    if (!read) {
        if (!exists_following_links(path))
            return {};
        return failure(read.error());
    }
    // A file that ends early matches in every piece; only the count tells it from the full text.
    if (!same || at != seen.size())
        return {};
    return remove_file(path);
}

Status record_accepted_review(const Backend& backend, const std::string& project_id,
                              const Review& review, const std::vector<std::string>& paths) {
    auto project = TRY(find_project(backend, project_id));
    FilePatch changes;
    for (const auto& path : paths) {
        auto after = review.after.find(path);
        // A path that the after side lacks is recorded as nullopt, meaning that the file is
        // absent.
        changes[path] =
            after == review.after.end() ? std::nullopt : std::optional<Bytes>(after->second);
    }
    // history_holds_acceptance derives its id from the same two arguments; if the two differed, a
    // recorded acceptance would not be found again.
    auto id = review_revision(review, paths);
    auto shutdown = backend.subscribe_shutdown();
    TRY(record_accepted_in_history(project.root, id, std::move(changes), review.history_prompts,
                                   std::nullopt, nullptr, &shutdown));
    return {};
}

bool history_holds_acceptance(const Backend& backend, const std::string& project_id,
                              const Review& review, const std::vector<std::string>& paths) {
    return history_holds_operation(backend, project_id, review_revision(review, paths));
}

bool history_holds_operation(const Backend& backend, const std::string& project_id,
                             const std::string& id) {
    // Only this acceptance itself counts: other pending work does not stand in for it (a failure
    // may have come before the capture).
    auto project = open_project(backend, project_id);
    // A project or state that cannot be opened counts as not holding the operation, so
    // finish_accept_intent keeps its file.
    if (!project)
        return false;
    auto state = load_history_state(project->handle, project->project.root);
    if (!state)
        return false;
    return std::any_of(state->pending.begin(), state->pending.end(),
                       [&](const Operation& held) { return held.id == id; }) ||
           std::find(state->completed.begin(), state->completed.end(), id) !=
               state->completed.end();
}

// A failure to record is not returned: it becomes the project's history warning, and the intent
// file stays for a later attempt.
Status finish_accept_intent(const Backend& backend, const std::string& project_id) {
    auto file = TRY(read_accept_intent_file(backend, project_id));
    if (!file)
        return {};
    const AcceptanceIntent& intent = file->intent;
    auto recorded = record_accepted_review(backend, project_id, intent.review, intent.paths);
    note_history_warning(backend, project_id,
                         recorded ? std::nullopt : std::optional<std::string>(recorded.error()));
    // Recording can fail after the operation has entered the history, so the history is asked
    // before the intent is kept.
    bool done = recorded.has_value() ||
                history_holds_acceptance(backend, project_id, intent.review, intent.paths);
    if (!done)
        return {};
    reach_accept_step(AcceptStep::IntentFileRecorded);
    // The file was read without the data folder's lock: another instance may have put its own
    // intent there since, one its history step has not recorded yet.
    return remove_accept_intent_if_unchanged(backend, project_id, file->text);
}

// Finishes only an intent marked implicit, as settle_previous_review writes it; another one is
// left alone with success. The file is read afresh by finish_accept_intent, which acts on what is
// there by then.
Status complete_accept_intents(const Backend& backend, const std::string& project_id) {
    auto intent = TRY(read_accept_intent(backend, project_id));
    if (!intent || !intent->implicit)
        return {};
    return finish_accept_intent(backend, project_id);
}

namespace {

std::vector<std::string> chain_paths(const Review& review) {
    return union_paths(review.before, review.after);
}

} // namespace

// The order protects the previous changes: their intent is written before they are detached, so a
// stop in between leaves them in both places rather than in neither.
Status settle_previous_review(const Backend& backend, const std::string& project_id) {
    auto review_path = TRY(review_file_path(backend, project_id));
    bool wrote_intent = false;
    {
        // Held from the load to the detach, so that what is saved is what gets detached, and let
        // go before the history step, which takes the data folder's lock itself when it removes
        // the intent.
        auto guard = TRY(lock_projects(backend));
        if (!exists_following_links(review_path))
            return {};
        auto review = TRY(load_stored_review(review_path, false));
        if (review.previous) {
            AcceptanceIntent intent;
            intent.review = clone_review(*review.previous);
            intent.paths = chain_paths(*review.previous);
            intent.implicit = true;
            // Called for its failure alone, which is returned; a failed write below only becomes a
            // warning.
            TRY(accept_intent_path(backend, project_id));
            if (auto written = write_accept_intent(backend, guard.shared, project_id, intent);
                !written) {
                // The chain stays attached: detaching it now would lose those changes.
                note_history_warning(backend, project_id, written.error());
                return {};
            }
            wrote_intent = true;
        }
        TRY(detach_previous_review(review_path));
    }
    if (!wrote_intent)
        return {};
    if (!runtime_available())
        return finish_accept_intent(backend, project_id);
    // Begun before the spawn and handed to the task, so the operation is already counted while the
    // task waits to run.
    auto guard = TRY(begin_operation(backend));
    auto task = spawn([guard = std::move(guard), backend, project_id]() mutable {
        // Declared before `locked`, so the operation ends only after the project lock is released.
        OperationGuard held = std::move(guard);
        auto locked = backend->agent.project_operation_lock.lock();
        (void)finish_accept_intent(backend, project_id);
    });
    auto tasks = TRY(backend->agent.background_tasks.lock());
    // Finished tasks are dropped at each addition, which keeps the list from growing with every
    // settled review.
    std::erase_if(*tasks, [](const Task<void>& other) { return other.is_finished(); });
    tasks->push_back(std::move(task));
    return {};
}

// Gives each path its content before the review, or before the previous one where there is a
// chain. With a base that changes a from 1 to 2 and adds b, the result is a = 1 and b = nullopt.
FilePatch review_base_contents(const Review* review) {
    FilePatch kept;
    if (!review)
        return kept;
    const Review& base = review->previous ? *review->previous : *review;
    for (const auto* side : {&base.before, &base.after}) {
        for (const auto& [path, bytes] : *side) {
            auto before = base.before.find(path);
            kept[path] =
                before != base.before.end() ? std::optional<Bytes>(before->second) : std::nullopt;
        }
    }
    return kept;
}

Result<FileMap> history_baseline_for_review(const fs::path& root, const Review* review) {
    // The project is opened once here: the history's read and the plain scan below both go
    // through that opening, never through the project's path again.
    HistoryStepBeginning step;
    TRY(step.begin(root));
    auto files = load_history_worktree(root);
    std::vector<std::string> unnamed; // names that are not UTF-8 are never recorded
    if (!files) {
        auto scanned = history_scan_held_project(step.opening(), root, unnamed);
        // A project folder moved from its place fails the walk: that is the place's change.
        if (!scanned && scanned.error().ends_with(TreeWriter::k_moved_text))
            return failure(repository_place_changed(root).error());
        files = TRY(std::move(scanned));
    }
    // The files read above may already contain the review's changes; each of its paths is set
    // back, or erased where there was no file before, so that they do not pass for the baseline.
    for (auto& [path, content] : review_base_contents(review)) {
        if (content)
            (*files)[path] = std::move(*content);
        else
            files->erase(path);
    }
    return std::move(*files);
}

// The guard only shows that the projects lock is held across the check and the load. Without a
// stored review the patch is empty.
Result<FilePatch> stored_review_base_contents(const Backend& backend, const ProjectsGuard&,
                                              const std::string& project_id) {
    auto review_path = TRY(review_file_path(backend, project_id));
    if (!exists_following_links(review_path))
        return FilePatch{};
    auto review = TRY(load_stored_review(review_path, false));
    return review_base_contents(&review);
}

} // namespace quillora
