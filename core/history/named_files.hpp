#pragma once

#include "core/backend/counted_read.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The files libgit2 opens by their name for the history: a named pipe there would block it for
// ever (while the step holds the history locks), so each is looked at, without opening it, before
// libgit2 reads it, and a named pipe, socket or device fails the step at once, holding nothing:
// "<path> is not a regular file".

// Before libgit2 opens the repository found from `project` upward: the git folder's files that
// opening it and reading HEAD, the index and the ignore rules open by name ("config",
// "config.worktree", "HEAD", "index", "commondir", and in the common git folder "config",
// "packed-refs", "info/exclude" and the loose file of the branch HEAD names), and every file the
// configuration includes, wherever it lies, however deep, its condition met or not. Links there are
// followed, as git follows them; what they name is looked at. Nothing found: nothing to check
// (the opening then fails as it does).
[[nodiscard]] Status check_repository_files(const std::filesystem::path& project);

// The git folder found from `project` upward, as libgit2 finds it when it opens the repository,
// and its common git folder (the one its "commondir" names, or itself). Nothing is opened through
// libgit2. None when no git folder is found.
struct GitFolders {
    std::filesystem::path git;
    std::filesystem::path common;
};
[[nodiscard]] std::optional<GitFolders> find_git_folders(const std::filesystem::path& project);

// Before libgit2 reads the loose file of the reference `name` ("refs/tags/<label>") by its name:
// a named pipe, socket or device there (or one a link there names) fails with "<path> is not a
// regular file".
[[nodiscard]] Status check_loose_reference(git_repository* repo, const std::string& name);

// Whether the repository's ignore rules ignore the file `repo_path`, as git decides (one
// IgnoreMatcher made for the call: a caller that tests many paths keeps one of its own). A named
// pipe, socket or device at an ignore file fails with "<path> is not a regular file"; a
// `.gitignore` that is a link is left out with its rules and noted for the step's warning
// (take_left_out_ignore_files).
[[nodiscard]] Result<bool> ignore_test(git_repository* repo, const std::string& repo_path);

// The same for the callers that leave out a path whose test fails (kept for them: the test
// fails only on a file refused by name, or one that cannot be read, which still fails).
[[nodiscard]] Result<bool> ignored_or_dropped(git_repository* repo, const std::string& repo_path);

// The refusal of a rules file past its bound (k_rules_file_bound, 8 MiB), never read: "<path> is
// larger than 8388608 bytes, the bound of a configuration or rules file".
[[nodiscard]] std::string rules_file_too_large(std::string_view path);

// For IgnoreMatcher: the text of the rules file at `path` (a link followed; nothing when nothing
// stands there), a named pipe, socket or device refused by name, and one past the bound of a
// rules file refused (rules_file_too_large) before a byte is read. The text is counted in the
// process's memory account (at once, without waiting: the history holds its locks) from before
// it is read until it goes.
[[nodiscard]] Result<std::optional<CountedText>>
read_ignore_rules_file(const std::filesystem::path& path);
// The text of the working folder's `file` (".gitignore" or "a/b/.gitignore"), never through a
// link: a link there is noted as left out and gives nothing, as does a missing file. Bounded and
// counted as read_ignore_rules_file.
[[nodiscard]] Result<std::optional<CountedText>> read_folder_ignore_file(git_repository* repo,
                                                                         const std::string& file);
// The project's `.gitignore`, opened at the project folder `opening` holds (its current folder
// made the project folder), never through a link, named `<project>/.gitignore` in a refusal for
// its size: nothing when it is missing; refused as read_ignore_rules_file refuses a file past the
// bound of a rules file, before a byte is read; otherwise read counted in the process's memory
// account, at once, for its size times `cost`. Other failures are read_tree_file's, prefixed
// ".gitignore: ".
[[nodiscard]] Result<std::optional<CountedText>>
read_held_gitignore(TreeWriter& opening, const std::filesystem::path& project, ReadCost cost);

// The user's excludes file git reads for `repo`: core.excludesFile ("~/" standing for the home
// folder), else git's own "git/ignore" of the user's configuration folder; nothing when there is
// none.
std::optional<std::filesystem::path> user_excludes_file(git_repository* repo);
// core.ignorecase of `repo`.
bool repository_ignores_case(git_repository* repo);

// The ignore files of the repository whose working folder holds `project` that ignore_test left
// out on this thread since the last call (paths relative to the working folder, in order), and
// forgets them.
std::vector<std::string> take_left_out_ignore_files(const std::filesystem::path& project);

// The history warning that names them: "Ignore rules left out (a symbolic link is not
// followed): <path>, <path>".
std::string left_out_ignore_files_warning(const std::vector<std::string>& paths);

} // namespace quillora
