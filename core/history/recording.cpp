#include "core/history/recording.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/history/history_step.hpp"
#include "core/history/ignore_matcher.hpp"
#include "core/history/named_files.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/blob_writes.hpp"
#include "core/history/storage/held_refs.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/storage/index_lock.hpp"
#include "core/history/storage/step_marker.hpp"
#include "core/history/storage/tree_edits.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace quillora {

namespace {

std::function<void(RecordingStep)>& recording_hook() {
    static std::function<void(RecordingStep)> hook;
    return hook;
}

void reach(RecordingStep step) {
    if (auto& hook = recording_hook())
        hook(step);
}

constexpr const char* k_branch_moved_message =
    "History retry paused: branch or HEAD changed. Captured changes remain available in "
    ".codexorvel/history-state.json";

// The mode of a patched file: a tracked file keeps its mode (an executable stays executable);
// anything else is a plain file. The history never records a link: the read refuses a tracked
// path that is one, and a path a link held before (HEAD written by an earlier build) becomes the
// plain file that stands there now.
std::uint32_t recorded_mode(const git_index_entry* existing) {
    if (existing &&
        (existing->mode == GIT_FILEMODE_BLOB || existing->mode == GIT_FILEMODE_BLOB_EXECUTABLE))
        return existing->mode;
    return GIT_FILEMODE_BLOB;
}

// Moves the branch to the new commit: through the held git folder when there is one, else by
// libgit2 (by the git folder's path).
// libgit2's branch lock is made empty and written after: never noted, a kill leaves it for the
// user, as one of git's own would be.
Status move_branch(const Folder* git, git_repository* repo, const Operation& operation,
                   const git_oid& commit_id, git_commit* head, const git_signature* who,
                   StepMarker& marker) {
    if (git) {
        BranchMove move{operation.branch, commit_id, std::nullopt, who, operation.message, &marker};
        if (head)
            move.from = *git_commit_id(head);
        return move_branch_in(*git, repo, move);
    }
    git_reference* moved = nullptr;
    int code =
        head ? git_reference_create_matching(&moved, repo, operation.branch.c_str(), &commit_id, 1,
                                             git_commit_id(head), operation.message.c_str())
             : git_reference_create(&moved, repo, operation.branch.c_str(), &commit_id, 0,
                                    operation.message.c_str());
    if (code < 0)
        return failure(git_error_text(code));
    git_reference_free(moved);
    return {};
}

// The temporary index replaces the index: in the held git folder when there is one.
Status replace_index(const Folder* git, const HistoryIndexPaths& paths) {
    if (git)
        return git->rename(paths.temporary.filename().c_str(), *git, paths.index.filename().c_str(),
                           Replace::Existing);
    if (::rename(paths.temporary.c_str(), paths.index.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

struct CommitOutcome {
    std::optional<SnapshotInfo> info; // none: nothing to commit
};

// The user's index as last checked: the one the read of the project judged its files by while
// its file is still that one, or one read since. `index` points at one of the two.
struct CheckedIndex {
    TimedIndex read_now;
    const TimedIndex* index = nullptr;
    // Yes when the check compared it with the entries of the commit built on: HEAD named that
    // commit then. Otherwise it was compared with another commit's tree.
    bool against_head = false;
};

// Sets `checked` to the user's index as it is now, read again only when git wrote it since the
// read of the project.
Status take_user_index(git_repository* repo, const ObservedFiles* observed, CheckedIndex& checked) {
    if (observed && is_current_index(repo, observed->index)) {
        checked.index = &observed->index;
        return {};
    }
    checked.read_now = TRY(read_timed_index(repo));
    checked.index = &checked.read_now;
    return {};
}

// Builds the new tree from HEAD's entries in `index` plus the patch, commits it and publishes it.
// The lock is held from before the tree is built until the index is replaced. Before each write
// into the repository (the lock, the objects, the temporary index, the branch, the index) the
// project and its git folder must still be those of `place`: libgit2 writes by path, and a path
// that names another folder by then must receive nothing. `checked` is the user's index as the
// checks before the lock found it quiet.
Result<CommitOutcome> commit_operation(const HistoryGuard& held, git_repository* repo,
                                       const std::filesystem::path& project,
                                       const RepositoryPlace& place, const Operation& operation,
                                       git_commit* head, git_index* index, CheckedIndex& checked,
                                       const ObservedFiles* observed, HistoryStop stop) {
    auto paths = TRY(history_index_paths(repo, operation.id));
    // After the stop the answer is the stop, not an index that another instance holds.
    TRY(check_not_stopped(stop));
    TRY(check_repository_place(place, repo));
    // The git folder the step holds, when every write of the step can go through it: the lock,
    // the objects (hold_repository_objects), the temporary index, the branch and the index then
    // never reach another folder that took the git folder's path, whenever it is swapped.
    const Folder* git = held_git_folder(place, repo);
    // Every lock file the step may leave, and its objects, noted before any can exist: a kill
    // leaves them to the next step to recognise as a dead step's (StepMarker).
    auto marker = TRY(StepMarker::begin(held, repo, held_git_path(place, repo)));
    TRY(marker.note_own_name_lock(paths.temporary.string() + ".lock"));
    TRY(marker.note_objects());
    // The lock goes through the git folder the step holds when it lies there, so that it is
    // removed from that folder even if `.git` is swapped for a link meanwhile.
    std::shared_ptr<Folder> lock_folder;
    if (paths.lock.parent_path().lexically_normal() == place.git_folder.lexically_normal())
        lock_folder = place.git_opening;
    auto lock = IndexLock::acquire(paths.lock, operation.id, std::move(lock_folder), &marker);
    if (!lock) {
        TRY(check_not_stopped(stop));
        return failure(lock.error());
    }
    reach(RecordingStep::LockTaken);
    // The user's index, HEAD and the branch are read by the git folder's path: they are judged
    // only while that path still names the repository the step holds.
    TRY(check_repository_place_after_writes(place, repo));
    // A Git operation begun or a `git add` made since the checks before the lock: the index
    // replaced would lose it. The index is read and checked again only when git wrote it since,
    // or against HEAD's tree when HEAD is not, or was not then, the commit built on; its flags and
    // stat data are carried into the index that replaces it.
    TRY(check_repository_idle(repo));
    bool index_current = is_current_index(repo, *checked.index);
    bool head_current = head_is(repo, head);
    if (!index_current || !head_current || !checked.against_head) {
        if (!index_current) {
            checked.read_now = TRY(read_timed_index(repo));
            checked.index = &checked.read_now;
        }
        TRY(check_index_quiet(repo, checked.index->index.get(), head_current ? index : nullptr));
    }
    const TimedIndex& previous = *checked.index;
    auto prefix = TRY(document_prefix(repo, project));
    TRY(check_repository_place_after_writes(place, repo));
    // The paths of the patch (and of the blobs streamed for it) that the commit may change, in
    // path order; the blobs of the patch's contents are then written together.
    struct Candidate {
        const std::string* path;
        std::string repo_path;
        const Bytes* content; // none: the path is removed, or its blob was streamed
        const git_oid* blob;  // the streamed blob, if any
    };
    struct Change {
        const std::string* path;
        const std::optional<Bytes>* content; // none: a streamed blob
        const git_oid* blob;
    };
    std::vector<Change> changes;
    changes.reserve(operation.patch.size() + operation.blobs.size());
    {
        auto patched = operation.patch.begin();
        auto streamed = operation.blobs.begin();
        while (patched != operation.patch.end() || streamed != operation.blobs.end()) {
            bool take_patch =
                streamed == operation.blobs.end() ||
                (patched != operation.patch.end() && patched->first < streamed->first);
            if (take_patch) {
                changes.push_back({&patched->first, &patched->second, nullptr});
                ++patched;
                continue;
            }
            // A path in both (no recording makes one) is the patch's.
            if (patched == operation.patch.end() || patched->first != streamed->first)
                changes.push_back({&streamed->first, nullptr, &streamed->second});
            ++streamed;
        }
    }
    std::vector<Candidate> candidates;
    std::vector<const Bytes*> contents;
    IgnoreMatcher ignore(repo);
    for (const auto& change : changes) {
        const std::string& path = *change.path;
        const Bytes* content = change.content && *change.content ? &**change.content : nullptr;
        bool removes = !content && !change.blob;
        // Before the commit exists nothing is published: a stop leaves the branch and the index
        // as they were, and the lock goes with `lock`.
        TRY(check_not_stopped(stop));
        if (in_excluded_folder(path))
            continue;
        auto repo_path = TRY(join_document_path(prefix, path));
        // A file the user asked git to leave alone keeps its indexed content.
        if (auto held = index_entry_at(previous.index.get(), repo_path);
            held && is_user_held_entry(*held))
            continue;
        const git_index_entry* existing = git_index_get_bypath(index, repo_path.c_str(), 0);
        if (!existing) {
            if (is_generated_file(path))
                continue;
            if (TRY(ignore.ignored(repo_path)))
                continue;
            if (removes)
                continue;
        }
        if (content)
            contents.push_back(content);
        candidates.push_back({&path, std::move(repo_path), content, change.blob});
    }
    reach(RecordingStep::BlobsWriting);
    auto blob_ids = TRY(write_blobs(repo, contents, stop));

    std::vector<std::string> changed;
    std::size_t next_blob = 0;
    TreeEdits edits(index);
    for (const auto& candidate : candidates) {
        const auto& repo_path = candidate.repo_path;
        const git_index_entry* existing = git_index_get_bypath(index, repo_path.c_str(), 0);
        if (candidate.content || candidate.blob) {
            const git_oid& blob_id = candidate.blob ? *candidate.blob : blob_ids[next_blob++];
            // A streamed blob is a regular file's, recorded with the mode any other would get.
            auto mode = recorded_mode(existing);
            if (existing && git_oid_equal(&existing->id, &blob_id) && existing->mode == mode)
                continue;
            // No stat data: the observation of the file, if any, brings them before the write.
            git_index_entry entry{};
            entry.mode = mode;
            entry.id = blob_id;
            entry.path = repo_path.c_str();
            TRY(edits.add(entry));
        } else if (existing) {
            TRY(edits.remove(repo_path.c_str()));
        }
        // A removal finds no entry only when a file added before it took the place of a folder
        // above it and removed the entry with it: the path leaves the tree all the same.
        changed.push_back(*candidate.path);
    }
    if (changed.empty())
        return CommitOutcome{};

    TRY(check_not_stopped(stop));
    TRY(check_repository_place_after_writes(place, repo));
    git_oid tree_id = TRY(edits.write_tree(repo, head)).id;
    auto tree = TRY(
        git_make<TreeHandle>([&](git_tree** out) { return git_tree_lookup(out, repo, &tree_id); }));
    SignatureHandle signature;
    {
        git_signature* raw = nullptr;
        if (git_signature_default(&raw, repo) == 0)
            signature.reset(raw);
        else
            signature = TRY(history_signature());
    }
    std::string full_message = operation.message + "\n\nOrvel-Operation: " + operation.id;
    // The trees just written are a batch of their own: the commit goes where they went only
    // while that is still the repository the step began with.
    TRY(check_repository_place_after_writes(place, repo));
    reach(RecordingStep::CommitWriting);
    git_oid commit_id;
    const git_commit* parents[1] = {head};
    if (int code =
            git_commit_create(&commit_id, repo, nullptr, signature.get(), signature.get(), nullptr,
                              full_message.c_str(), tree.get(), head ? 1 : 0, parents);
        code < 0)
        return failure(git_error_text(code));
    reach(RecordingStep::CommitCreated);
    // The commit is not named by anything yet: a stop now leaves it unpublished.
    TRY(check_not_stopped(stop));

    // Publish: the temporary index first, then the branch, then the index.
    TRY(check_repository_place_after_writes(place, repo));
    // The index caches the trees of the folders the patch left alone, the commit's own; those
    // along the patch's paths stay unknown, and git computes them again when it needs them. Only
    // stat data and flags are set from here on, which keeps the cached ones valid.
    TRY(carry_index_entries(index, previous));
    if (observed)
        apply_observed_files(index, *observed);
    reach(RecordingStep::IndexWriting);
    if (int code = git_index_write(index); code < 0)
        return failure(git_error_text(code));
    reach(RecordingStep::TemporaryIndex);
    // The temporary index is removed where it was written: through the held git folder.
    auto drop_temporary = [&] {
        if (git) {
            (void)git->remove(paths.temporary.filename().c_str(), EntryType::File);
            return;
        }
        std::error_code ignored;
        std::filesystem::remove(paths.temporary, ignored);
    };
    // The last moment a stop is heard: once the branch moves, the commit is published.
    if (history_stop_raised(stop)) {
        drop_temporary();
        return failure(k_shutting_down);
    }
    // The temporary index stays where it was written should the repository have moved: a path
    // that names another folder now is never written or removed through.
    TRY(check_repository_place_after_writes(place, repo));
    auto branch = TRY(check_history_branch(repo));
    if (branch != operation.branch) {
        drop_temporary();
        return failure("Branch changed while preparing history");
    }
    reach(RecordingStep::BranchLocking);
    TRY(check_repository_place_after_writes(place, repo));
    reach(RecordingStep::BranchWriting);
    if (auto moved = move_branch(git, repo, operation, commit_id, head, signature.get(), marker);
        !moved) {
        drop_temporary();
        return failure(moved.error());
    }
    reach(RecordingStep::BranchMoved);
    // Published: the next step finishes what a failure here leaves (finish_interrupted_recording).
    TRY(check_repository_place_after_writes(place, repo));
    reach(RecordingStep::IndexReplacing);
    TRY(replace_index(git, paths));
    reach(RecordingStep::IndexReplaced);
    lock->release();
    reach(RecordingStep::LockReleased);

    SnapshotInfo info;
    info.id = oid_hex(commit_id);
    info.message = full_message;
    info.timestamp = signature->when.time;
    info.changed_files = std::move(changed);
    return CommitOutcome{std::move(info)};
}

} // namespace

void reach_recording_step(RecordingStep step) {
    reach(step);
}

Result<std::optional<SnapshotInfo>> record_operation(const HistoryGuard& held, HistoryStep& step,
                                                     const Operation& operation,
                                                     ObservedFiles* observed, HistoryStop stop,
                                                     std::string& left) {
    const auto& project = step.project();
    const RepositoryPlace& place = step.place();
    // The step's repository, its objects the held repository's; still the one the step began
    // with.
    auto* repo = TRY(step.repository());
    TRY(check_repository_place(place, repo));
    TRY(hold_repository_objects(place, repo));
    // What a killed step left (its lock files among them) is cleared before anything is judged.
    left = left_markers_warning(
        sweep_dead_steps(held, held_git_path(place, repo), common_git_folder(repo)));
    const Folder* git = held_git_folder(place, repo);
    // What an interrupted attempt left is settled through the git folder the step holds; a
    // change of the place found after it is answered as such.
    auto recover = [&]() -> Status {
        reach(RecordingStep::Recovering);
        TRY(finish_interrupted_recording(held, repo, operation, git));
        return check_repository_place_after_writes(place, repo);
    };
    auto head = head_commit(repo);
    if (head) {
        const char* message = git_commit_message(head.get());
        if (message && has_operation_trailer(message, operation.id)) {
            TRY(recover());
            return std::optional<SnapshotInfo>{};
        }
    }
    // A lock file holding this operation's own marker was left by an interrupted attempt of
    // this very operation (the history lock keeps other attempts out): settle it rather than
    // report the index as busy until the user retries.
    if (auto paths = history_index_paths(repo, operation.id)) {
        auto marker = git ? read_held_text(*git, paths->lock.filename())
                          : read_file_text(paths->lock).value_or(std::string());
        if (marker == index_lock_marker(operation.id))
            TRY(recover());
    }
    reach(RecordingStep::Checking);
    // The checks read HEAD, the branch and git's state files by the git folder's path: a failure
    // they find is the repository's only while that path still names the one the step holds.
    auto judged = [&](Status found) -> Status {
        if (!found)
            TRY(check_repository_place(place, repo));
        return found;
    };
    // Nothing Git is busy with and nothing staged, before the branch and HEAD are compared and
    // before git's index lock is taken: the user's git never meets our lock while it waits for
    // these to be settled.
    TRY(judged(check_repository_idle(repo)));
    CheckedIndex checked;
    TRY(judged(take_user_index(repo, observed, checked)));
    // The index that replaces the user's, HEAD's entries from the start: they stand for HEAD's
    // tree in the check while HEAD is still that commit. Those the read of the project took for
    // this operation, from this very commit, are taken as they are; nothing wrote them.
    auto temporary = TRY(operation_index_path(place, repo, operation.id));
    IndexHandle index;
    if (observed && observed->head_index && observed->operation_id == operation.id &&
        observed->head_index_path == temporary.native() &&
        (head ? observed->head_commit &&
                    git_oid_equal(&*observed->head_commit, git_commit_id(head.get()))
              : !observed->head_commit))
        index = std::move(observed->head_index);
    else
        index = TRY(open_index_of_commit(temporary, head.get()));
    checked.against_head = head_is(repo, head.get());
    TRY(judged(check_index_quiet(repo, checked.index->index.get(),
                                 checked.against_head ? index.get() : nullptr)));
    auto branch = check_history_branch(repo);
    if (!branch)
        TRY(judged(failure(branch.error())));
    std::optional<std::string> current_head;
    if (head)
        current_head = oid_hex(*git_commit_id(head.get()));
    if (*branch != operation.branch || current_head != operation.head)
        TRY(judged(failure(k_branch_moved_message)));
    auto outcome = TRY(commit_operation(held, repo, project, place, operation, head.get(),
                                        index.get(), checked, observed, stop));
    // A large project's indexes take a while to free: not before the answer.
    free_index_later(std::move(index));
    free_index_later(std::move(checked.read_now.index));
    if (observed)
        free_index_later(std::move(observed->index.index));
    return std::move(outcome.info);
}

Result<std::filesystem::path> operation_index_path(const RepositoryPlace& place,
                                                   git_repository* repo,
                                                   const std::string& operation_id) {
    auto paths = TRY(history_index_paths(repo, operation_id));
    if (held_git_folder(place, repo))
        return held_git_path(place, repo) / paths.temporary.filename();
    return paths.temporary;
}

void set_recording_hook(std::function<void(RecordingStep)> hook) {
    recording_hook() = std::move(hook);
}

} // namespace quillora
