#pragma once

#include "core/backend/backend.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "core/review/review.hpp"

#include <string>
#include <vector>

namespace quillora {

// The proposal's scratch repository "merge.git" (bare, created on first use; reopened when it
// exists, remade when it is half made: open_scratch_repository), holding only the blobs of text
// merges, held for this merge alone until it is let go: another merge of the proposal, in any
// process, waits for it (the backend's shutdown ends the wait). Fails with the UUID parser's, the
// library's or the system's text, or with "Backend is shutting down".
[[nodiscard]] Result<ScratchRepository> open_merge_repository(const Backend& backend,
                                                              const std::string& proposal_id);

// The project's current files (`ours`) with every change of the proposal (`base` to `theirs`)
// merged in, three-way where both sides changed a text file; conflicting paths (sorted, each
// once) keep the project's state, and so does everything that would turn a file into a folder or
// back. Fails only with the library's text.
struct MergeResult {
    FileMap merged;
    std::vector<std::string> conflicts;
};
[[nodiscard]] Result<MergeResult> merge_proposal(git_repository* repository, const FileMap& base,
                                                 const FileMap& theirs, const FileMap& ours);

// The same merge told as what it changes in `ours`: each path whose merged state differs from
// ours (or that a text merge rewrote) to its merged bytes, or none where the merged files lack a
// file that ours holds. Nothing but the changed files is copied. Beside them, the paths the
// proposal adds or rewrites (those theirs holds with other bytes than base, or that base lacks),
// sorted, conflicting or not. `stop` is heard between files: once it is raised the merge fails
// with "Backend is shutting down" (it wrote only blobs into the repository).
struct MergeChanges {
    FilePatch changes;
    std::vector<std::string> conflicts;
    std::vector<std::string> proposal_paths;
};
[[nodiscard]] Result<MergeChanges>
merge_proposal_changes(git_repository* repository, const FileMap& base, const FileMap& theirs,
                       const FileMap& ours, const ShutdownCheck& stop = {});
// The same, moving the bytes the changes take whole from `theirs` instead of copying them (a
// large proposal's contents are never held twice): `theirs` keeps every path, and those whose
// bytes the changes took are left empty. For a caller with no further use for theirs' bytes; on
// failure some may be gone already.
[[nodiscard]] Result<MergeChanges>
merge_proposal_changes_taking_theirs(git_repository* repository, const FileMap& base,
                                     FileMap& theirs, const FileMap& ours,
                                     const ShutdownCheck& stop = {});

// `ours` with the changes of a merge made.
FileMap merged_files(const FileMap& ours, const FilePatch& changes);

} // namespace quillora
