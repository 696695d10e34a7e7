#pragma once

#include "core/history/storage/git_support.hpp"
#include "core/history/storage/step_marker.hpp"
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
    StepMarker* marker = nullptr;       // the step's, which notes every lock file made
};

// Moves a branch of the repository whose common git folder is `git` (held open by the step)
// through that folder alone, never by its path: git's lock file "<name>.lock" beside the branch's
// file is created (never over an existing one) holding the new commit id from its first moment
// (StepMarker::make_lock), then the branch's present value (its file, else the packed list's
// line) is compared with `move.from`, the reflogs of the branch and, when HEAD names the branch,
// of HEAD (under "HEAD.lock") are appended to as git appends them (when core.logAllRefUpdates,
// read from `repo`'s configuration, asks for them), and the lock file replaces the branch's file.
// Every folder on the way is entered without following a link; a missing one is made, and
// removed again when the move fails. A lock file that cannot be made fails with "<name>.lock:
// <system's text>" (another program's lock there: "File exists (os error 17)"). Any later failure
// removes the lock file (while it is still ours) and names the branch: "<name>: <text>", the text
// the system's, or "the branch does not name the commit the step built on" (it moved), or "the
// branch exists already". A reference of another kind (a tag) is moved the same way: the answer for
// one that exists already where none may is "<name>: a reference with that name exists already",
// and its reflog is written only when core.logAllRefUpdates says "always".
inline constexpr const char* k_reference_exists = "a reference with that name exists already";
[[nodiscard]] Status move_branch_in(const Folder& git, git_repository* repo,
                                    const BranchMove& move);

// One deletion of a reference.
struct ReferenceDeletion {
    std::string name;                // the full name, "refs/tags/<label>"
    std::optional<git_oid> expected; // the commit it must name (loose, else packed); none: any
    // The text the packed list's lock file may hold (packed_refs_without of the list read
    // before, as the step's marker notes it); none: the list held no line for it then.
    std::optional<std::string> packed_after;
    StepMarker* marker = nullptr; // the step's, which notes every lock file made
};

// Deletes a reference of the repository whose common git folder is `git` (held open by the step)
// through that folder alone, as git deletes one: its lock file "<name>.lock" is created holding
// the step's owner text (never over an existing one), the present value (its file, else the packed
// list's line) is compared with `deletion.expected`, the packed list, when it holds the reference,
// is rewritten without it under "packed-refs.lock", made holding `deletion.packed_after` (the list
// as read under the lock must give that text, else nothing is written), then the loose file and its
// reflog are removed, and last the lock file (while it is still ours). Every folder on the way is
// entered without following a link. Failures name the reference:
// "<name>.lock: <system's text>" (another program's lock: "File exists (os error 17)"),
// "<name>: no such reference", "<name>: the reference changed while the step read it",
// "<name>: packed-refs.lock: File exists (os error 17)", "<name>: packed-refs: the packed
// references changed while the step read them", or "<name>: <system's text>".
[[nodiscard]] Status delete_reference_in(const Folder& git, git_repository* repo,
                                         const ReferenceDeletion& deletion);

// The packed list of the git folder `git`, read through it (a link there is not followed), or
// nothing when there is none. Fails with the system's text.
[[nodiscard]] Result<std::optional<std::string>> read_packed_refs(const Folder& git);

} // namespace quillora
