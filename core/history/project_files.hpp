#pragma once

#include "core/history/repo_access.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// The document files of `tree` (none given: empty), keyed by project-relative path; files outside
// the project and inside the tool and state folders are skipped. Fails on a tracked symbolic link
// inside the project ("History does not modify tracked symbolic links") or an unreadable blob.
[[nodiscard]] Result<FileMap>
collect_tree_files(git_repository* repo, const std::filesystem::path& project, git_tree* tree);

// The project's current document files on disk: every tracked file that exists, plus the scanned
// untracked files that are neither build by-products nor ignored. Writes nothing.
[[nodiscard]] Result<FileMap> load_history_worktree(const std::filesystem::path& project);

// The patch that turns HEAD's document files into `files`, restricted to what the history records
// (untracked by-products and ignored files are left out; unchanged entries dropped).
[[nodiscard]] Result<FilePatch> changes_against_head(const std::filesystem::path& project,
                                                     FileMap files);

// changes_against_head of load_history_worktree, reading HEAD's files once. The caller holds
// the history lock, so HEAD and the project stay put between the two reads.
[[nodiscard]] Result<FilePatch> worktree_changes_against_head(const std::filesystem::path& project);

// Whether the repository's ignore rules ignore `repo_path`; fails with the git error text.
[[nodiscard]] Result<bool> is_ignored(git_repository* repo, const std::string& repo_path);

} // namespace quillora
