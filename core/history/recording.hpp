#pragma once

#include "core/history/history_state.hpp"
#include "core/history/pending_recording.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/snapshot_info.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillora {

class HistoryStep;

// Where the recording of `operation_id` in `repo` (checked against `place`) writes its temporary
// index: through the held git folder's handle path when there is one (libgit2 keeps an index's
// path as it is given). Fails with the git error text.
[[nodiscard]] Result<std::filesystem::path> operation_index_path(const RepositoryPlace& place,
                                                                 git_repository* repo,
                                                                 const std::string& operation_id);

// The points of a recording at which a test may stop the process, in the order they are reached.
enum class RecordingStep {
    Captured,       // the operation is saved in `pending`
    Recovering,     // an interrupted attempt's leftovers are settled next (place checked)
    Checking,       // HEAD is read; the checks before the index lock follow
    LockTaken,      // the index lock file holds our marker
    BlobsWriting,   // the blobs of the patch are written next
    CommitWriting,  // the place is checked; the commit object is written next
    CommitCreated,  // the commit object exists, no reference names it
    IndexWriting,   // the place is checked; the temporary index is written next
    TemporaryIndex, // the temporary index is written
    BranchLocking,  // the branch's lock file is noted in the step's marker; it is taken next
    BranchWriting,  // the place is checked; the branch's lock file is made next
    BranchMoved,    // the branch names the new commit
    IndexReplacing, // the place is checked; the temporary index replaces the index next
    IndexReplaced,  // the temporary index replaced the index, the lock is still held
    LockReleased,   // the lock file is gone, the state still lists the operation as pending
};

// Records `operation`, the first pending one of `project`'s history: settles what an interrupted
// attempt of it left (nothing more when that attempt had published it), checks that nothing Git
// is busy with or staged and that the branch and HEAD are those it was captured on, then commits
// it and publishes the commit (record_history_changes describes the rest), in the repository of
// the history step `step`. Gives the commit made,
// or nothing. `left` receives the warning naming the dead steps' markers the sweep left for the
// user.
[[nodiscard]] Result<std::optional<SnapshotInfo>>
record_operation(const HistoryGuard& held, HistoryStep& step, const Operation& operation,
                 ObservedFiles* observed, HistoryStop stop, std::string& left);

// Calls the hook of set_recording_hook, if any, at `step`.
void reach_recording_step(RecordingStep step);

// Installs a hook called at each step (tests only; null removes it). Not thread-safe: set it
// before recordings run.
void set_recording_hook(std::function<void(RecordingStep)> hook);

} // namespace quillora
