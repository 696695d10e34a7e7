#pragma once

#include "core/history/git_support.hpp"
#include "core/history/repository_place.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillora {

// Parts of the history's preparation (prepare_history_repository) that reach the project and its
// repository only through the folders the step holds.

// The project folder the step holds (RepositoryPlace::opening), opened again as a folder of its
// own, wherever the project's path leads by then.
[[nodiscard]] Result<Folder> held_project_folder(const RepositoryPlace& place);

// Removes `names` from the configuration of `repo`, whose common git folder the step holds open
// as `git`, under a step's marker: the "config.lock" a kill may leave holds the exact text noted,
// and is the next step's to clear (StepMarker); a live git's never is. Everything is read and
// written through `git`, never by the git folder's path.
[[nodiscard]] Status remove_repository_config(const Folder& git, git_repository* repo,
                                              const std::vector<std::string>& names);

// Moves an older layout's repository (`source`) to ".git" of the project folder the step holds:
// the legacy git folder is found through the held folder, must lie inside it, and is renamed
// relative to it (never through a link, never replacing anything). Its configuration and the
// exclusions are then written through the moved git folder, held open. Gives the moved folder's
// identity.
// `moved_hook` (tests' step hook) is called once the folder is ".git". Fails with "History
// migration failed: ..." or the git error text.
[[nodiscard]] Result<FileIdentity> migrate_legacy(const RepositoryPlace& place,
                                                  const std::filesystem::path& source,
                                                  const std::function<void()>& moved_hook);

} // namespace quillora
