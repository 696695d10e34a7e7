#pragma once

#include "core/history/history_state.hpp"
#include "core/history/storage/git_support.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// The sweep of what dead history steps left in a common git folder, judged by their markers
// (StepMarker, core/history/storage/step_marker.hpp says what a marker notes).
//
// A marker whose advisory lock is held belongs to a live step and is left alone with everything
// it names. A free one is a dead step's: each path it notes is walked from the git folder as
// given, part by part, never through a link (each folder opened on its own, no link followed),
// and the file is removed in its last folder only when it is ours by the note: a staged file
// (whatever it holds), a lock file that is still the very file noted (device, inode) holding
// exactly the content noted and not noted as released, or a lock file of a name no git makes.
// Then, when the step wrote objects and no live step's marker is held, its staging folder
// "objects/quillora-objects-<uuid>" goes with the temporaries in it (object_staging.hpp; no other
// writer's temporary is taken), and the marker last (kept while that folder waits for a later
// sweep, then noting it only).
//
// A line that is not one of those notes, or names a path that is not a plain relative path
// ending in ".lock" (absolute, with "." or ".." parts), or one met through a link (of a folder on
// its way or of its last part), is acted on for nothing; its marker is then left where it is for
// the user, and the sweep answers a text naming it (the marker's path in `shown`, never a
// descriptor's path), one per marker so left.

// Removes what the dead steps whose markers lie in `folder` (a common git folder, or the handle
// path of one held open) left, as said above; `shown` is the folder's own path for the texts
// (`folder` when empty). Never fails: what cannot be removed stays, with its marker, for the next
// step. Object temporaries are removed only by a sweep made under the repository's history lock
// (`held`): the steps that write objects hold it, so none of ours can begin to write them during
// that sweep.
std::vector<std::string> sweep_dead_steps(const std::filesystem::path& folder,
                                          const std::filesystem::path& shown = {});
std::vector<std::string> sweep_dead_steps(git_repository* repo);
std::vector<std::string> sweep_dead_steps(const HistoryGuard& held,
                                          const std::filesystem::path& folder,
                                          const std::filesystem::path& shown = {});
std::vector<std::string> sweep_dead_steps(const HistoryGuard& held, git_repository* repo);

// The start-up's sweep of one project's repository, under its history lock (taken waiting until
// `stop`): what dead steps left in its common git folder goes as said above, object temporaries
// included, and the markers left for the user are named in the project's history warning.
// Nothing when no repository opens for the project. A repository whose common git folder holds no
// marker is neither opened nor locked. Never fails.
void sweep_project_dead_steps(const std::filesystem::path& project, HistoryStop stop);

// The common git folder of `repo` (its git folder when it has no other).
std::filesystem::path common_git_folder(git_repository* repo);

// The prefix of a marker's name.
inline constexpr const char* k_step_marker_prefix = "quillora-step-";
// What the name of a staged lock file holds before its marker's uuid.
inline constexpr const char* k_staged_lock_infix = ".quillora-";

// The history warning for the markers a sweep left (its texts joined), or "" for none.
std::string left_markers_warning(const std::vector<std::string>& texts);

} // namespace quillora
