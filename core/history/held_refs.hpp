#pragma once

#include "core/history/git_support.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>

namespace quillora {

// One move of a branch, as git makes it.
struct BranchMove {
    std::string name;                   // the full name, "refs/heads/<branch>"
    git_oid to{};                       // the commit the branch names after the move
    std::optional<git_oid> from;        // the commit it must name before; none: it must not exist
    const git_signature* who = nullptr; // for the reflog
    std::string message;                // for the reflog
};

// Moves a branch of the repository whose common git folder is `git` (held open by the step)
// through that folder alone, never by its path: git's lock file "<name>.lock" beside the branch's
// file is created (never an existing one), holding the new commit id, then the branch's present
// value (its file, else the packed list's line) is compared with `move.from`, the reflogs of the
// branch and, when HEAD names the branch, of HEAD are appended to as git appends them (when
// core.logAllRefUpdates, read from `repo`'s configuration, asks for them), and the lock file
// replaces the branch's file. Every folder on the way is entered without following a link; a
// missing one is made. A lock file that cannot be made fails with "<name>.lock: <system's text>"
// (another program's lock there: "File exists (os error 17)"). Any later failure removes the lock
// file (while it is still ours) and names the branch: "<name>: <text>", the text the system's, or
// "the branch does not name the commit the step built on" (it moved), or "the branch exists
// already".
[[nodiscard]] Status move_branch_in(const Folder& git, git_repository* repo,
                                    const BranchMove& move);

} // namespace quillora
