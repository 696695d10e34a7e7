#pragma once

#include "core/history/history_state.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The checks an application makes of its project, each through the project folder the command
// opened at its entry (`project`, found at `root`, which names it in messages) and never through
// the project's path: a folder or a link put at `root`, or a `.git` or HEAD swapped for a link,
// is never read.

// `message`, with the project folder found moved away told as the link it is when a link stands
// at the project's path now: "<root>: " + ProjectHandle::k_project_folder_is_link.
std::string naming_link_at_root(const std::filesystem::path& root, std::string message);

// The root folder `project` holds, opened again as a folder of its own, while `root` still names
// it. A project folder that left its path fails with "<root>: moved or replaced during the
// history step; nothing was written there" (with a link at `root`: "<root>: " +
// ProjectHandle::k_project_folder_is_link).
[[nodiscard]] Result<Folder> held_project_root(TreeWriter& project,
                                               const std::filesystem::path& root);

// "<branch>:Some(<head>)" or "<branch>:None" of the project's document repository: HEAD and the
// branch are read through the project's own git folder entered from the held root (a link at
// its HEAD, or one put at `.git` while it is entered, is refused by name: "<path>: Symlink
// operations are not supported"); a repository found otherwise (a `.git` file or link, which the
// history follows too, a repository above the project) is discovered from the held folder. The
// history's message when it cannot be opened or has no branch.
[[nodiscard]] Result<std::string> read_git_target(TreeWriter& project,
                                                  const std::filesystem::path& root);

// Whether the project's document repository came from the Git target `from` to the target `to`
// (both as read_git_target words them) only by commits of the history's own steps: the same
// branch, and every commit from `to`'s head back to `from`'s, each reached as the only parent of
// the one before, bears the trailer of an operation listed in `completed` (the history state's
// own record of what it committed). `from` without a commit (an unborn branch) is reached at a
// commit without parents. A merge, a commit without such a trailer, or a walk longer than
// `completed` fails the test (false). The repository is reached as read_git_target reaches it;
// its failure to open, or to read a commit, is the answer.
[[nodiscard]] Result<bool> moved_only_by_own_steps(TreeWriter& project,
                                                   const std::filesystem::path& root,
                                                   std::string_view from, std::string_view to,
                                                   const std::vector<std::string>& completed);

// The paths git records as executable at HEAD of the project's document repository, reached as
// read_git_target reaches it, the objects read through the held git folder (empty when it cannot
// be read): a file an application adds at such a path gets the execute bits, so that the file and
// its history agree.
std::set<std::string> head_executable_paths(TreeWriter& project, const std::filesystem::path& root);

// Settles a restore stopped half-way (settle_interrupted_restore) in a history step whose opening
// of the project must be the folder `project` holds: another folder found at `root` fails with
// "<root>: moved or replaced during the history step; nothing was written there" before anything
// of it is read. A project folder that is not there holds no restore to settle.
[[nodiscard]] Status settle_restore_in_held_project(const HistoryGuard& guard, TreeWriter& project,
                                                    const std::filesystem::path& root);

// Fails as a history step that found another folder at `root` fails, before it writes anything,
// unless `held` (the command's opening) and `step` (the step's) hold the same folder.
[[nodiscard]] Status check_same_folder(const std::filesystem::path& root, TreeWriter& held,
                                       TreeWriter& step);

} // namespace quillora
