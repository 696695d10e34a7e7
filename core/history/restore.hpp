#pragma once

#include "core/history/history_state.hpp"
#include "core/history/snapshot_info.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quillora {

// Brings the project's document files back to the version `snapshot_id` as a new commit on top
// of HEAD ("docs(history): restore version <short id>"), after a checkpoint commit of the current
// files. Refuses to overwrite untracked files; when writing or recording fails and HEAD did not
// move, puts the files back as they were after the checkpoint. A file the path rules refuse is
// named ("<path>: Symlink operations are not supported"); a file to write or remove in
// a mount inside the project fails the restore before any file changes ("<path>: <mount>:
// another file system is mounted here; not written"), and no write crosses a mount. Runs on the
// blocking pool.
// The waits for the history lock end at `stop` (see HistoryStop).
[[nodiscard]] Result<SnapshotInfo> restore_history(const std::filesystem::path& project,
                                                   const std::string& snapshot_id,
                                                   HistoryStop stop = nullptr);

// Finishes what a restore stopped half-way left (the marker in the history state): a restore
// whose commit was published only loses its marker; one stopped before it while HEAD is still the
// checkpoint is undone where its writes still stand (the checkpoint's files come back, the
// version's other files go, its operation leaves `pending`); a file that holds anything else
// since, a user's write after a restart or another instance's, is kept as it is. When HEAD moved
// meanwhile nothing is undone: fails once with interrupted_restore_warning, which also becomes the
// warning. Every history step that reads or writes the project's files calls it first, so no
// start-up step has to read every project. The settle reads and writes the state and the files
// through the opening of the history step it is part of (HistoryStepBeginning: the caller's step,
// or one begun here): a folder moved or swapped for a link meanwhile fails the file, and a link
// at the project's path is refused with its path. `held` is the caller's guard of the
// history lock.
[[nodiscard]] Status settle_interrupted_restore(const HistoryGuard& held,
                                                const std::filesystem::path& project);

// "A restore was interrupted; the files before it are in checkpoint <id>".
std::string interrupted_restore_warning(const RestoreMarker& marker);

// Installs a hook called after each file a restore writes (tests only; null removes it). Not
// thread-safe: set it before restores run.
void set_restore_file_hook(std::function<void(const std::string&)> hook);

} // namespace quillora
