#include "core/history/restore.hpp"

#include "core/history/held_entry.hpp"
#include "core/history/history_reading.hpp"
#include "core/history/history_state.hpp"
#include "core/history/history_step.hpp"
#include "core/history/project_files.hpp"
#include "core/history/queries.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/storage/index_lock.hpp"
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
// What a restore, its roll back or its undo says of a file in a mount inside the project.
constexpr const char* k_mount_not_written = "another file system is mounted here; not written";

std::function<void(const std::string&)>& file_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// The document files of one commit with their executable bits.
struct TreeFiles {
    FileMap files;
    std::set<std::string> executables;
};

Result<TreeFiles> read_tree_files(git_repository* repo, const fs::path& project, git_tree* tree) {
    TreeFiles read;
    read.files = TRY(collect_tree_files(repo, project, tree));
    read.executables = TRY(collect_tree_executables(repo, project, tree));
    return read;
}

struct Version {
    CommitHandle commit;
    TreeFiles target;
    TreeFiles head;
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
    version.head = TRY(read_tree_files(repo, project, current.get()));
    version.target = TRY(read_tree_files(repo, project, tree.get()));
    version.held = user_held_paths(repo, TRY(document_prefix(repo, project)));
    return version;
}

// Fails with "Untracked file would be overwritten: <path>" for a file of the version that HEAD
// lacks and that stands in the project folder `opening` holds open.
Status check_untracked(const TreeWriter& opening, const fs::path& project, const Version& version) {
    for (const auto& [path, bytes] : version.target.files) {
        if (version.head.files.contains(path))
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

// Git's executable bit on the mode the file had (a new file gets the usual bits under the
// umask): read bits gain or lose their execute bits, nothing else changes.
FilePermissions permissions_for(const std::optional<FileInfo>& existing, bool executable) {
    if (existing && existing->type == EntryType::File) {
        unsigned bits = existing->permissions;
        bits = executable ? bits | ((bits & 0444) >> 2) : bits & ~0111u;
        return {FilePermissions::Kind::Exact, bits};
    }
    return {FilePermissions::Kind::Create, executable ? 0777u : 0666u};
}

// The paths of `files` that differ from `before` (the content on disk), those a write changes.
std::vector<std::string> paths_to_write(const FileMap& files, const FileMap& before,
                                        const std::set<std::string>& held) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : files) {
        if (held.contains(path))
            continue;
        if (auto old = before.find(path); old != before.end() && old->second == bytes)
            continue;
        paths.push_back(path);
    }
    return paths;
}

// The files of `before` that `after` lacks, those a removal removes.
std::vector<std::string> paths_to_remove(const FileMap& before, const FileMap& after,
                                         const std::set<std::string>& held) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : before)
        if (!after.contains(path) && !held.contains(path))
            paths.push_back(path);
    return paths;
}

// Checks each path with the project path rules, its way walked from the project folder `writer`
// holds open and never through a link, before any file changes; a refusal names the path:
// "<path>: Symlink operations are not supported".
Status check_paths(const TreeWriter& writer, const fs::path& project,
                   const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        if (auto resolved = resolve_project_path(writer, project, path); !resolved)
            return failure(path + ": " + resolved.error());
    return {};
}

// Fails, naming the mount, when the writer's current folder lies in a mount inside the project
// (or on another file system): the history never writes or removes there.
Status check_no_mount(const TreeWriter& writer) {
    if (auto mount = writer.mounted_folder())
        return failure(*mount + ": " + k_mount_not_written);
    return {};
}

// Checks, before any file changes, that no path lies in a mount inside the project: a restore
// refused there changes nothing, and its roll back has nothing to put back.
Status check_no_mounts(TreeWriter& writer, const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        TRY(naming_path(path, [&]() -> Status {
            // A missing folder on the way leaves the deepest one there current: checked alike. So
            // does a file on the way (HEAD's file where the version has a folder, removed before
            // the folder is made): the folders entered are checked, and the write itself answers
            // for anything else it meets.
            (void)enter_folder_of(writer, path, MissingFolders::Existing);
            return check_no_mount(writer);
        }()));
    return {};
}

// Writes `files` where they differ from `before` (the content on disk), with the executable
// bits of `executables`, through `writer`: a folder moved or swapped for a link meanwhile fails
// the file ("<path>: ...") and nothing is written outside the project.
Status write_changed_files(TreeWriter& writer, const TreeFiles& files, const FileMap& before,
                           const std::set<std::string>& held) {
    for (const auto& path : paths_to_write(files.files, before, held)) {
        auto written = [&]() -> Status {
            // The mount is looked for before a missing folder is made in it.
            (void)TRY(enter_folder_of(writer, path, MissingFolders::Existing));
            TRY(check_no_mount(writer));
            auto name = TRY(enter_folder_of(writer, path, MissingFolders::Create));
            auto existing = TRY(writer.info(*name));
            // Written through a temporary file, so a crash never leaves a truncated document.
            return writer.write_file_atomic(
                *name, files.files.at(path), Flush::Now,
                permissions_for(existing, files.executables.contains(path)));
        }();
        TRY(naming_path(path, written));
        if (auto& hook = file_hook())
            hook(path);
    }
    return {};
}

// Removes the files of `before` that `after` lacks, through `writer`; a path that does not exist
// is skipped.
Status remove_dropped_files(TreeWriter& writer, const FileMap& before, const FileMap& after,
                            const std::set<std::string>& held) {
    for (const auto& path : paths_to_remove(before, after, held))
        TRY(remove_tree_file(writer, path));
    return {};
}

Result<SnapshotInfo> restore_version(const HistoryGuard& locked, HistoryStep& step,
                                     TreeWriter& writer, const Version& version,
                                     const fs::path& project, const std::string& restored_id,
                                     const std::string& operation_id,
                                     const std::optional<std::string>& head_before) {
    TRY(check_paths(writer, project,
                    paths_to_remove(version.head.files, version.target.files, version.held)));
    TRY(check_paths(writer, project,
                    paths_to_write(version.target.files, version.head.files, version.held)));
    TRY(check_no_mounts(writer,
                        paths_to_remove(version.head.files, version.target.files, version.held)));
    TRY(check_no_mounts(writer,
                        paths_to_write(version.target.files, version.head.files, version.held)));
    TRY(remove_dropped_files(writer, version.head.files, version.target.files, version.held));
    TRY(write_changed_files(writer, version.target, version.head.files, version.held));
    auto message = "docs(history): restore version " + restored_id.substr(0, 8);
    auto patch = TRY(changes_against_head(project, version.target.files));
    auto recorded =
        TRY(record_history_operation(locked, step, operation_id, message, std::move(patch)));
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

// Puts the files back as they were after the checkpoint (`current`, whose modes are those of
// `head`) and drops the restore from the state; every step is best effort.
void roll_back(TreeWriter& writer, const fs::path& project, const std::string& operation_id,
               const TreeFiles& target, const TreeFiles& head, const FileMap& current,
               const std::set<std::string>& held) {
    if (auto state = load_history_state(project)) {
        std::erase_if(state->pending,
                      [&](const Operation& operation) { return operation.id == operation_id; });
        state->restoring.reset();
        (void)save_history_state(project, *state);
    }
    (void)remove_dropped_files(writer, target.files, current, held);
    for (const auto& [path, bytes] : current) {
        // One file at a time, so a failure stops nothing else.
        TreeFiles one{{{path, bytes}}, {}};
        if (head.executables.contains(path))
            one.executables.insert(path);
        (void)write_changed_files(writer, one, target.files, held);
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

// What undoing a restore stopped half-way changes: only what still stands as the restore left it,
// so that a file written since (by the user after a restart, by another instance) is kept.
struct RestoreUndo {
    FileMap remove;    // files the version added that still hold its bytes
    TreeFiles restore; // checkpoint files the restore overwrote or removed
};

// A checkpoint file comes back where the disk holds the version's bytes, or holds nothing where
// the version has no file (the restore removed it); a file the version added goes only while it
// holds the version's bytes. A file that holds anything else was written after the restore.
RestoreUndo plan_restore_undo(const TreeFiles& checkpoint, const TreeFiles& version,
                              const FileMap& on_disk) {
    auto holds_version = [&](const std::string& path) {
        auto disk = on_disk.find(path);
        auto written = version.files.find(path);
        if (written == version.files.end())
            return disk == on_disk.end();
        return disk != on_disk.end() && disk->second == written->second;
    };
    RestoreUndo undo;
    for (const auto& [path, bytes] : version.files)
        if (!checkpoint.files.contains(path) && holds_version(path))
            undo.remove.emplace(path, bytes);
    for (const auto& [path, bytes] : checkpoint.files) {
        if (!holds_version(path))
            continue;
        undo.restore.files.emplace(path, bytes);
        if (checkpoint.executables.contains(path))
            undo.restore.executables.insert(path);
    }
    return undo;
}

// Undoes the restore of `marker` where its writes still stand (see plan_restore_undo), and the
// restore's operation leaves `pending`.
Status undo_restore(const HistoryGuard& locked, TreeWriter& writer, git_repository* repo,
                    const fs::path& project, HistoryState& state) {
    const auto& marker = *state.restoring;
    auto checkpoint = TRY(lookup_commit(repo, *marker.checkpoint));
    auto version = TRY(lookup_commit(repo, marker.version));
    auto checkpoint_tree = TRY(commit_tree(checkpoint.get()));
    auto version_tree = TRY(commit_tree(version.get()));
    auto before = TRY(read_tree_files(repo, project, checkpoint_tree.get()));
    auto target = TRY(read_tree_files(repo, project, version_tree.get()));
    auto held = user_held_paths(repo, TRY(document_prefix(repo, project)));
    auto on_disk = TRY(load_history_worktree(project));
    auto undo = plan_restore_undo(before, target, on_disk);
    TRY(check_paths(writer, project, paths_to_remove(undo.remove, {}, held)));
    TRY(check_paths(writer, project, paths_to_write(undo.restore.files, on_disk, held)));
    TRY(remove_dropped_files(writer, undo.remove, {}, held));
    TRY(write_changed_files(writer, undo.restore, on_disk, held));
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

void set_restore_file_hook(std::function<void(const std::string&)> hook) {
    file_hook() = std::move(hook);
}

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
    auto current = TRY(load_history_worktree(project));
    if (current != version.head.files)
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
    auto restored = restore_version(guard, step, writer, version, project, restored_id,
                                    operation_id, head_before);
    if (!restored) {
        // HEAD of the step's own repository, never of one found at the path since.
        auto after = step.repository();
        if (after && head_id(*after) == head_before) {
            roll_back(writer, project, operation_id, version.target, version.head, current,
                      version.held);
            return restored;
        }
    }
    (void)set_restore_marker(project, std::nullopt);
    if (restored)
        (void)warn_unrecorded_project_names(guard, project);
    return restored;
}

} // namespace quillora
