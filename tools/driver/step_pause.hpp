#pragma once

#include "core/backend/shutdown_check.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// The step at which a direct application of a proposal has written its first file
// (ApplyStep::FirstFileWritten).
inline constexpr std::string_view k_apply_first_file_step = "apply-first-file-written";
// The step at which the replay of an interrupted application (at the start or on request) has
// written its first file (ApplyStep::ReplayFirstFileWritten).
inline constexpr std::string_view k_replay_first_file_step = "replay-first-file-written";
// The step at which the start-up's end of an interrupted turn has read the turn's workspace
// (ApplyStep::ReplayTurnWorkspaceScanned).
inline constexpr std::string_view k_replay_turn_scanned_step = "replay-turn-workspace-scanned";

// The step at which a commit of the history is about to write one of its blobs (each blob, in the
// order they are written: "history-blob-writing@N" is the Nth), after it has heard the stop.
inline constexpr std::string_view k_history_blob_step = "history-blob-writing";

// For tests that must change the disk at a known point: the first time (or, for "STEP@N", the
// Nth time) the sync, the skills replacement, a project's own start-up steps (see
// core/backend/project_gates.hpp), a direct application of a proposal, the replay of an
// interrupted application, the end of an interrupted turn or a commit's blob writes reach the
// step, creates `folder`/paused and waits until `folder`/resume exists (at most 60 seconds) before
// the command goes on.
void pause_at_step(const std::string& step, const std::filesystem::path& folder);

// For the same tests: creates `folder`/stopping once `stop` is raised, so that a test lets a
// paused command go on only once the shutdown it must hear has begun. Listens while the returned
// registration lives.
[[nodiscard]] std::optional<WatchListener<bool>> note_stop_in(const ShutdownCheck& stop,
                                                              const std::filesystem::path& folder);

} // namespace quillora
