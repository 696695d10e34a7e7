#pragma once

#include "core/history/history_state.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <set>

namespace quillora {

class HistoryStep;

struct StreamedFile;

// The document files of `tree` (none given: empty), keyed by project-relative path; files outside
// the project and inside the tool and state folders are skipped. Fails on a tracked symbolic link
// inside the project ("History does not modify tracked symbolic links") or an unreadable blob.
[[nodiscard]] Result<FileMap>
collect_tree_files(git_repository* repo, const std::filesystem::path& project, git_tree* tree);

// A document file of a tree without its content.
struct TreeEntryId {
    git_oid id;
    std::uint32_t mode;
};
using TreeEntryIds = std::map<std::string, TreeEntryId>;

// What collect_tree_files sees of `tree`, with blob ids and modes instead of contents (nothing
// is read but the trees). Fails as collect_tree_files does, but never on a blob.
[[nodiscard]] Result<TreeEntryIds>
collect_tree_ids(git_repository* repo, const std::filesystem::path& project, git_tree* tree);

// The project-relative paths of the executable document files of `tree` (none given: empty).
[[nodiscard]] Result<std::set<std::string>>
collect_tree_executables(git_repository* repo, const std::filesystem::path& project,
                         git_tree* tree);

// The project's current document files on disk: every tracked file that exists, plus the scanned
// untracked files that are neither build by-products nor ignored. Writes nothing.
[[nodiscard]] Result<FileMap> load_history_worktree(const std::filesystem::path& project);

// The patch that turns HEAD's document files into `files`, restricted to what the history records
// (untracked by-products and ignored files are left out; unchanged entries dropped).
[[nodiscard]] Result<FilePatch> changes_against_head(const std::filesystem::path& project,
                                                     FileMap files);

// changes_against_head of load_history_worktree, reading only the files that git's stat cache
// does not vouch for (see StatCache); each file it reads is noted in `observed` when given, for
// the index the recording leaves. Files whose
// path is not UTF-8 are never recorded (two such names could fall on one entry): an untracked one
// is left out, a tracked one keeps HEAD's content, and each one whose disk content is not recorded
// is listed in `unrecorded`. `held` is the caller's guard of the history lock, so HEAD and the
// project stay put between the two reads. A file another program removes meanwhile is left out
// (a deletion when HEAD holds it); a file is recorded as deleted only while the folders above it
// stand where the scan found them: a folder moved or replaced during the read (or renamed in a
// folder while that was listed) makes it read again, and after a few such reads it fails with
// "<path>: moved or changed while the history read the project; nothing was recorded, try
// again", unless a link still stands on a tracked file's way at the last read: that fails with
// "<file>: Symlink operations are not supported". Other failures name their path. Once `stop` has
// come it fails with "Backend is shutting down" before the next file is read. With `streamed`, a
// regular file past k_streamed_file_bytes that may have changed is not read into the patch but
// left open there, unread (streamed_files.hpp), its observation left to its stream.
// A folder below the project that holds its own repository (a ".git" folder or file) is another
// repository: the walk does not enter it, unless HEAD records files below it (git then takes it
// for a folder of this repository). One that is not HEAD's submodule and that the ignore rules
// do not leave out is listed in `nested_repositories` (when given) for the warning. HEAD's
// submodules (gitlinks) are kept as they are: nothing at or below one is recorded. A tracked
// path that is a symbolic link now fails the read with k_tracked_link_refused; one HEAD holds as
// a link and that is a file (or nothing) now is recorded as that file (or deleted).
[[nodiscard]] Result<FilePatch>
worktree_changes_against_head(const HistoryGuard& held, const std::filesystem::path& project,
                              std::vector<std::string>& unrecorded,
                              ObservedFiles* observed = nullptr, HistoryStop stop = nullptr,
                              std::vector<StreamedFile>* streamed = nullptr,
                              std::vector<std::string>* nested_repositories = nullptr);
// The same within the history step `step`: the project it opened and its repository.
[[nodiscard]] Result<FilePatch>
worktree_changes_against_head(const HistoryGuard& held, HistoryStep& step,
                              std::vector<std::string>& unrecorded,
                              ObservedFiles* observed = nullptr, HistoryStop stop = nullptr,
                              std::vector<StreamedFile>* streamed = nullptr,
                              std::vector<std::string>* nested_repositories = nullptr);

// Installs a hook called with the project-relative path of each file the read above is about to
// judge: a file the walk listed once its folder's metadata were taken (a tracked file, or an
// untracked one the history keeps, before it is read), or a tracked file the walk did not list
// before it is looked up (tests only; null removes it). Set it while no read runs.
void set_worktree_read_hook(std::function<void(const std::string& path)> hook);

// Whether the repository's ignore rules ignore `repo_path`; fails with the git error text.
[[nodiscard]] Result<bool> is_ignored(git_repository* repo, const std::string& repo_path);

} // namespace quillora
