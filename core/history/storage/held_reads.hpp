#pragma once

#include "core/history/storage/git_support.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// Reads of a repository's references and state files through its git folder held open by the
// step (RepositoryPlace::git_opening), never by the git folder's path: a `.git` swapped for a link
// to another repository meanwhile is not read. Every folder on the way is entered without
// following a link. libgit2 reads them by path only, so the history reads them here.

// The parts of `name`, a path inside a git folder split at "/", or nothing when a part is empty,
// "." or "..".
[[nodiscard]] std::optional<std::vector<std::string>> split_git_path(const std::string& name);

// The whole content of the file `name` of `folder` (a link there is not followed), or nothing when
// there is none. Fails with the system's text.
[[nodiscard]] Result<std::optional<std::string>> read_git_file(const Folder& folder,
                                                               const char* name);

// The folder that holds the last part of `parts` (a reference's name split at "/"), entered from
// `git` without following a link, or nothing when one on the way is missing (or not a real
// folder). Fails with the system's text.
[[nodiscard]] Result<std::optional<Folder>>
find_reference_folder(const Folder& git, const std::vector<std::string>& parts);

// HEAD as the held git folder holds it.
struct HeldHead {
    std::optional<std::string> branch; // the full name HEAD names; none: HEAD is detached
    std::optional<git_oid> id;         // the commit HEAD resolves to; none: a branch not born yet
};

// Reads HEAD and resolves it: a symbolic reference is followed (at most five in a row, as git
// does) to its loose file, else to its line of the packed list. Fails with the system's text, or
// "<name>: names no commit" / "<name>: names no reference" / "<name>: too many symbolic
// references" for a reference that cannot be resolved.
[[nodiscard]] Result<HeldHead> read_head_in(const Folder& git);

// The object the reference `name` ("HEAD" or "refs/...") resolves to, as read_head_in resolves
// HEAD; nothing when it, or the reference it names, does not exist.
[[nodiscard]] Result<std::optional<git_oid>> resolve_reference_in(const Folder& git,
                                                                  const std::string& name);

// The tags of the held git folder by name (without "refs/tags/"), in name order, with the object
// each resolves to: the loose files below refs/tags (lock files and links passed over), then the
// lines of the packed list that no loose file shadows. A tag that cannot be resolved is left out.
[[nodiscard]] Result<std::vector<std::pair<std::string, git_oid>>> tags_in(const Folder& git);

// Whether a merge, rebase, revert, cherry-pick, bisect or mailbox application is under way in the
// held git folder (what makes libgit2's repository state other than none). Never fails: an entry
// that cannot be examined counts as absent, as libgit2 counts it.
bool operation_under_way_in(const Folder& git);

} // namespace quillora
