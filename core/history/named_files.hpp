#pragma once

#include "core/history/git_support.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>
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

// After the repository opened: the user's excludes file (core.excludesFile, else git's own
// "git/ignore" of the user's configuration folder), looked at the same way; the null device,
// the usual way to turn it off, passes.
[[nodiscard]] Status check_excludes_file(git_repository* repo);

// Before libgit2 reads the loose file of the reference `name` ("refs/tags/<label>") by its name:
// a named pipe, socket or device there (or one a link there names) fails with "<path> is not a
// regular file".
[[nodiscard]] Status check_loose_reference(git_repository* repo, const std::string& name);

// Whether the repository's ignore rules ignore the file `repo_path`, without libgit2 ever opening
// a `.gitignore` that is not a regular file: each folder's `.gitignore` on the way is looked at
// first (a link not followed). A named pipe, socket or device there fails with "<path> is not a
// regular file". A link there is left out with its rules, as git leaves it out ("unable to
// access '.gitignore': Too many levels of symbolic links"); the rules are then read here, through
// no link, and the link is noted for the step's warning (take_left_out_ignore_files). Fails with
// the git error text when libgit2's test fails.
[[nodiscard]] Result<bool> ignore_test(git_repository* repo, const std::string& repo_path);

// The same for the callers that leave out a path whose test fails: a failure of libgit2's test
// counts as ignored; a file refused by name still fails.
[[nodiscard]] Result<bool> ignored_or_dropped(git_repository* repo, const std::string& repo_path);

// The ignore files of the repository whose working folder holds `project` that ignore_test left
// out on this thread since the last call (paths relative to the working folder, in order), and
// forgets them.
std::vector<std::string> take_left_out_ignore_files(const std::filesystem::path& project);

// The history warning that names them: "Ignore rules left out (a symbolic link is not
// followed): <path>, <path>".
std::string left_out_ignore_files_warning(const std::vector<std::string>& paths);

} // namespace quillora
