#include "core/history/restore.hpp"

#include "core/history/blob_contents.hpp"
#include "core/history/held_entry.hpp"
#include "core/history/history_reading.hpp"
#include "core/history/history_state.hpp"
#include "core/history/history_step.hpp"
#include "core/history/ignore_matcher.hpp"
#include "core/history/project_files.hpp"
#include "core/history/queries.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore_files.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/storage/index_lock.hpp"
#include "core/history/streamed_files.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/tree_paths.hpp"
#include "platform/uuid.hpp"

#include <chrono>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_checkpoint_message = "docs(history): checkpoint before restore";

// The document files of the version being restored and of HEAD, by blob id: no content is read
// until a file is written.
struct Version {
    CommitHandle commit;
    TreeEntryIds target;
    TreeEntryIds head;
    // Files the user asked git to leave alone: a restore neither writes nor deletes them.
    std::set<std::string> held;
};

Result<CommitHandle> lookup_commit(git_repository* repo, const std::string& id) {
    auto oid = TRY(parse_object_id(id, ""));
    return git_make<CommitHandle>(
        [&](git_commit** out) { return git_commit_lookup(out, repo, &oid); });
}

Result<TreeHandle> commit_tree(git_commit* commit) {
    return git_make<TreeHandle>([&](git_tree** out) { return git_commit_tree(out, commit); });
}

Result<Version> read_version(git_repository* repo, const fs::path& project,
                             const std::string& snapshot_id) {
    Version version;
    version.commit = TRY(lookup_commit(repo, snapshot_id));
    auto tree = TRY(commit_tree(version.commit.get()));
    auto current = head_tree(repo);
    version.head = TRY(collect_tree_ids(repo, project, current.get()));
    version.target = TRY(collect_tree_ids(repo, project, tree.get()));
    version.held = user_held_paths(repo, TRY(document_prefix(repo, project)));
    // A file that could only be read whole, past what the program may hold, is refused before
    // anything changes.
    TRY(check_blobs_readable(
        repo, version.target,
        paths_to_write(version.target, blob_ids_of(version.head), version.held)));
    return version;
}

// Fails with "Untracked file would be overwritten: <path>" for a file of the version that HEAD
// lacks and that stands in the project folder `opening` holds open.
Status check_untracked(const TreeWriter& opening, const fs::path& project, const Version& version) {
    for (const auto& [path, entry] : version.target) {
        if (version.head.contains(path))
            continue;
        // A refusal (a link on the way among them) names the file it refused.
        auto stands = entry_stands(opening, project, path);
        if (!stands)
            return failure(path + ": " + stands.error());
        if (*stands)
            return failure("Untracked file would be overwritten: " + path);
    }
    return {};
}

// Whether the project's document files are HEAD's, as the history records them: a snapshot now
// would record nothing. Read as a snapshot reads the project (git's stat cache vouches for the
// files it can); a large file is hashed a piece at a time, never held whole.
Result<bool> project_holds_head(const HistoryGuard& held, HistoryStep& step, HistoryStop stop) {
    std::vector<std::string> unrecorded;
    std::vector<StreamedFile> large;
    auto patch = TRY(worktree_changes_against_head(held, step, unrecorded, nullptr, stop, &large));
    if (!patch.empty())
        return false;
    for (auto& file : large) {
        if (!file.head)
            return false;
        TRY(check_not_stopped(stop));
        auto id = TRY(hash_file_as_blob(file.file, file.info.size, file.path));
        if (!git_oid_equal(&id, &*file.head))
            return false;
    }
    return true;
}

// The patch that records `target` on top of HEAD (`head`), as the history records files: HEAD's
// files the version lacks are deleted, and each file whose blob differs is named by the
// version's blob, which the repository holds already (nothing is read); a file HEAD does not
// track is left out when it is a build by-product or ignored.
struct RestorePatch {
    FilePatch deleted;
    StreamedBlobs blobs;
};
Result<RestorePatch> changes_against(git_repository* repo, const fs::path& project,
                                     const TreeEntryIds& head, const TreeEntryIds& target) {
    RestorePatch patch;
    for (const auto& [path, entry] : head)
        if (!target.contains(path))
            patch.deleted.emplace(path, std::nullopt);
    auto prefix = TRY(document_prefix(repo, project));
    IgnoreMatcher ignore(repo);
    for (const auto& [path, entry] : target) {
        auto tracked = head.find(path);
        if (tracked != head.end()) {
            if (!git_oid_equal(&tracked->second.id, &entry.id))
                patch.blobs.emplace(path, entry.id);
            continue;
        }
        if (is_generated_file(path))
            continue;
        if (TRY(ignore.ignored(TRY(join_document_path(prefix, path)))))
            continue;
        patch.blobs.emplace(path, entry.id);
    }
    return patch;
}

Result<SnapshotInfo> restore_version(const HistoryGuard& locked, HistoryStep& step,
                                     TreeWriter& writer, git_repository* repo,
                                     const Version& version, const fs::path& project,
                                     const std::string& restored_id,
                                     const std::string& operation_id,
                                     const std::optional<std::string>& head_before) {
    auto removed = paths_to_remove(version.head, version.target, version.held);
    auto written = paths_to_write(version.target, blob_ids_of(version.head), version.held);
    TRY(check_paths(writer, project, removed));
    TRY(check_paths(writer, project, written));
    TRY(check_no_mounts(writer, removed));
    TRY(check_no_mounts(writer, written));
    TRY(check_blobs_readable(repo, version.target, written));
    TRY(remove_files(writer, removed));
    TRY(write_changed_files(writer, repo, version.target, blob_ids_of(version.head), version.held));
    auto message = "docs(history): restore version " + restored_id.substr(0, 8);
    // Against HEAD as it is now, read again.
    auto head = head_tree(repo);
    auto tracked = TRY(collect_tree_ids(repo, project, head.get()));
    auto patch = TRY(changes_against(repo, project, tracked, version.target));
    auto recorded =
        TRY(record_history_operation(locked, step, operation_id, message, std::move(patch.deleted),
                                     nullptr, nullptr, std::move(patch.blobs)));
    if (recorded)
        return std::move(*recorded);
    if (!head_before)
        return failure("Missing HEAD");
    SnapshotInfo info;
    info.id = *head_before;
    info.message = message;
    info.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return info;
}

// Puts the files back as they were after the checkpoint (HEAD's, `head`, which the project held
// then) and drops the restore from the state; every step is best effort.
void roll_back(TreeWriter& writer, git_repository* repo, const fs::path& project,
               const std::string& operation_id, const Version& version) {
    if (auto state = load_history_state(project)) {
        std::erase_if(state->pending,
                      [&](const Operation& operation) { return operation.id == operation_id; });
        state->restoring.reset();
        (void)save_history_state(project, *state);
    }
    (void)remove_files(writer, paths_to_remove(version.target, version.head, version.held));
    auto target = blob_ids_of(version.target);
    for (const auto& [path, entry] : version.head) {
        // One file at a time, so a failure stops nothing else.
        (void)write_changed_files(writer, repo, TreeEntryIds{{path, entry}}, target, version.held);
    }
}

std::optional<std::string> head_id(git_repository* repo) {
    auto head = head_commit(repo);
    if (!head)
        return std::nullopt;
    return oid_hex(*git_commit_id(head.get()));
}

Status set_restore_marker(const fs::path& project, std::optional<RestoreMarker> marker) {
    auto state = TRY(load_history_state(project));
    state.restoring = std::move(marker);
    return save_history_state(project, state);
}

// Undoes the restore of `marker` where its writes still stand (see plan_restore_undo), and the
// restore's operation leaves `pending`. The files are compared by blob id, those on disk hashed
// a piece at a time, and written from their blobs: none is held whole.
Status undo_restore(const HistoryGuard& locked, TreeWriter& writer, git_repository* repo,
                    const fs::path& project, HistoryState& state) {
    const auto& marker = *state.restoring;
    auto checkpoint = TRY(lookup_commit(repo, *marker.checkpoint));
    auto version = TRY(lookup_commit(repo, marker.version));
    auto checkpoint_tree = TRY(commit_tree(checkpoint.get()));
    auto version_tree = TRY(commit_tree(version.get()));
    auto before = TRY(collect_tree_ids(repo, project, checkpoint_tree.get()));
    auto target = TRY(collect_tree_ids(repo, project, version_tree.get()));
    auto held = user_held_paths(repo, TRY(document_prefix(repo, project)));
    std::set<std::string> paths;
    for (const auto* files : {&before, &target})
        for (const auto& entry : *files)
            if (!held.contains(entry.first))
                paths.insert(entry.first);
    auto on_disk = TRY(read_disk_files(writer, paths));
    auto undo = plan_restore_undo(before, target, on_disk);
    std::erase_if(undo.remove, [&](const std::string& path) { return held.contains(path); });
    auto written = paths_to_write(undo.restore, on_disk.files, held);
    TRY(check_paths(writer, project, undo.remove));
    TRY(check_paths(writer, project, written));
    TRY(check_blobs_readable(repo, undo.restore, written));
    TRY(remove_files(writer, undo.remove));
    TRY(write_changed_files(writer, repo, undo.restore, on_disk.files, held));
    // Its recording may have stopped holding the index lock: settled before it is dropped.
    for (const auto& operation : state.pending) {
        if (operation.id == marker.operation_id)
            TRY(finish_interrupted_recording(locked, repo, operation));
    }
    std::erase_if(state.pending,
                  [&](const Operation& operation) { return operation.id == marker.operation_id; });
    return {};
}

// Removes what a write killed during the restore of `marker` left beside the files of the
// versions it went between (the checkpoint's and the restored one's), through `writer`. Best
// effort.
void remove_restore_temporaries(TreeWriter& writer, git_repository* repo, const fs::path& project,
                                const RestoreMarker& marker) {
    std::set<std::string> paths;
    for (const auto& id : {marker.checkpoint, std::optional<std::string>(marker.version)}) {
        if (!id)
            continue;
        auto commit = lookup_commit(repo, *id);
        if (!commit)
            continue;
        auto tree = commit_tree(commit->get());
        if (!tree)
            continue;
        auto files = collect_tree_ids(repo, project, tree->get());
        if (!files)
            continue;
        for (const auto& entry : *files)
            paths.insert(entry.first);
    }
    std::vector<std::string> inside;
    for (const auto& path : paths)
        if (resolve_project_path(writer, project, path))
            inside.push_back(path);
    remove_temporaries_beside(writer, inside);
}

} // namespace

Status settle_interrupted_restore(const HistoryGuard& locked, const fs::path& project) {
    // The settle is part of the step that called it and goes through that step's opening of the
    // project; a caller outside any step has it begin here, its place noted once.
    HistoryStepBeginning step;
    if (auto begun = step.begin(project); !begun) {
        // A project folder that is not there holds no restore to settle.
        if (begun.error().ends_with("(os error 2)"))
            return {};
        return begun;
    }
    ProjectHandle& writer = step.opening();
    auto state = TRY(load_history_state(writer, project));
    if (!state.restoring)
        return {};
    // HEAD and the objects are read through the git folder the step holds, never by its path.
    HistoryReading reading;
    TRY(reading.begin(project));
    git_repository* repo = reading.repo();
    // A HEAD that cannot be read keeps the marker for a later settling, never judged unpublished.
    auto head = TRY(reading.read_head_commit());
    const char* message = head ? git_commit_message(head.get()) : nullptr;
    bool published = message && has_operation_trailer(message, state.restoring->operation_id);
    std::optional<std::string> failed;
    if (!published) {
        auto at = head ? std::optional(oid_hex(*git_commit_id(head.get()))) : std::nullopt;
        if (state.restoring->checkpoint && at == state.restoring->checkpoint) {
            TRY(reading.check_read());
            if (auto undone = undo_restore(locked, writer, repo, project, state); !undone)
                return failure(undone.error());
        } else {
            failed = interrupted_restore_warning(*state.restoring);
            state.warning = failed;
        }
    }
    // A published restore wrote every file before its commit: its operation, if still pending,
    // is finished through its trailer by the next recording.
    remove_restore_temporaries(writer, repo, project, *state.restoring);
    state.restoring.reset();
    TRY(save_history_state(writer, project, state));
    if (failed)
        return failure(*failed);
    return {};
}

std::string interrupted_restore_warning(const RestoreMarker& marker) {
    return "A restore was interrupted; the files before it are in checkpoint " +
           marker.checkpoint.value_or("(none)");
}

Result<SnapshotInfo> restore_history(const fs::path& project, const std::string& snapshot_id,
                                     HistoryStop stop) {
    // The checkpoint, the files and the recording all go to the project folder and repository
    // the restore began with.
    HistoryStep step;
    TRY(step.begin(project));
    {
        auto guard = TRY(lock_history(project, stop));
        TRY(settle_interrupted_restore(guard, project));
    }
    {
        auto* repo = TRY(step.repository());
        TRY(check_repository_quiet(repo));
        auto version = TRY(read_version(repo, project, snapshot_id));
        TRY(check_untracked(step.opening(), project, version));
    }
    TRY(create_history_snapshot(step, k_checkpoint_message, stop));

    auto guard = TRY(lock_history(project, stop));
    auto* repo = TRY(step.repository());
    TRY(check_repository_quiet(repo));
    auto version = TRY(read_version(repo, project, snapshot_id));
    TRY(check_untracked(step.opening(), project, version));
    if (!TRY(project_holds_head(guard, step, stop)))
        return failure("Files changed since the recovery checkpoint; retry restore");
    auto head_before = head_id(repo);
    auto operation_id = new_uuid_v4();
    auto restored_id = oid_hex(*git_commit_id(version.commit.get()));
    version.commit.reset();
    // One writer for the restore and its roll back: a project folder moved or swapped for a link
    // meanwhile fails the files, and nothing is written where it went.
    TreeWriter& writer = step.opening();
    // Saved before the first file changes: a restore stopped half-way is undone from here.
    TRY(set_restore_marker(project, RestoreMarker{operation_id, head_before, restored_id}));
    auto restored = restore_version(guard, step, writer, repo, version, project, restored_id,
                                    operation_id, head_before);
    if (!restored) {
        // HEAD of the step's own repository, never of one found at the path since.
        auto after = step.repository();
        if (after && head_id(*after) == head_before) {
            roll_back(writer, *after, project, operation_id, version);
            return restored;
        }
    }
    (void)set_restore_marker(project, std::nullopt);
    if (restored)
        (void)warn_unrecorded_project_names(guard, project);
    return restored;
}

} // namespace quillora
