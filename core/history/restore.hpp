#pragma once

#include "core/history/snapshot_info.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// Brings the project's document files back to the version `snapshot_id` as a new commit on top
// of HEAD ("docs(history): restore version <short id>"), after a checkpoint commit of the current
// files. Refuses to overwrite untracked files; when writing or recording fails and HEAD did not
// move, puts the files back as they were after the checkpoint. Runs on the blocking pool.
[[nodiscard]] Result<SnapshotInfo> restore_history(const std::filesystem::path& project,
                                                   const std::string& snapshot_id);

} // namespace quillora
