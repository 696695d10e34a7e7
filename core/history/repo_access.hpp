#pragma once

#include "core/history/storage/git_support.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Project-relative path ("/" separators) to a file's bytes, ordered byte-wise.
using FileMap = std::map<std::string, Bytes>;
// Project-relative path to new bytes, or to nothing for a deletion.
using FilePatch = std::map<std::string, std::optional<Bytes>>;
// Project-relative path to the blob that holds a file's new content, written into the repository
// as a stream (a file too large to hold whole).
using StreamedBlobs = std::map<std::string, git_oid>;

// The refusal of a tracked path that is a symbolic link: the history never records one.
inline constexpr const char* k_tracked_link_refused =
    "History does not modify tracked symbolic links";

// The e-mail address of the history's own commits when the repository has no identity.
inline constexpr const char* k_history_email = "history@quillora.local";

// Discovers the repository from the project folder upward (crossing file systems, no ceiling)
// and opens it. Fails with "Failed to open document repository: " and the git error text.
[[nodiscard]] Result<RepoHandle> open_history_repo(const std::filesystem::path& project);

// "Quillora" <k_history_email> at the current time; "Failed to create signature: " on failure.
[[nodiscard]] Result<SignatureHandle> history_signature();

// The project folder's place inside the repository's working folder ("" when they are equal,
// else "a/b"), computed on canonical paths. Fails with the file-system error text,
// "Bare repositories cannot hold document files" or "Document is outside repository"; within a
// history step (current_repository_place), with the place's change when the project's path no
// longer leads to the folder the step began with.
[[nodiscard]] Result<std::string> document_prefix(git_repository* repo,
                                                  const std::filesystem::path& project);

// The repository path of a project-relative path. The path must consist of plain names
// ("Invalid document path", tested before anything is read).
[[nodiscard]] Result<std::string> document_repo_path(git_repository* repo,
                                                     const std::filesystem::path& project,
                                                     std::string_view relative);
// The same with a prefix already computed.
[[nodiscard]] Result<std::string> join_document_path(const std::string& prefix,
                                                     std::string_view relative);

// The project-relative forms of the repository paths that lie inside the project, in order.
[[nodiscard]] Result<std::vector<std::string>>
document_paths_from_repo(git_repository* repo, const std::filesystem::path& project,
                         std::vector<std::string> repo_paths);
// `repo_path` relative to `prefix`, or nothing when it lies outside. Every byte of a name is kept
// as it is (on Linux a backslash is one), never read as a separator.
std::optional<std::string> strip_document_prefix(const std::string& prefix,
                                                 std::string_view repo_path);
// Whether every name of the tree path `path` ("/" separators) can be a file's name on this
// platform (name_rules.hpp). One that cannot (a name holding "\" or ":" on Windows) is never a
// document file: the history leaves it as the tree holds it, never mapped onto another path.
bool can_hold_document_path(std::string_view path);

// Yes when a component of the path is one of the tool and state folders.
bool in_excluded_folder(std::string_view path);
// Yes when the path is a build by-product the history leaves out unless it is tracked.
bool is_generated_file(std::string_view path);
// Yes when an acceptance leaves the path out of the history (an untracked by-product). Never
// fails: every failure counts as yes.
bool history_path_state(const std::filesystem::path& project, std::string_view relative);

// The commit HEAD resolves to, or null.
CommitHandle head_commit(git_repository* repo);
// The tree of HEAD's commit, or null.
TreeHandle head_tree(git_repository* repo);

// The full name of the branch HEAD points to; refuses a detached HEAD ("History paused: check
// out a branch before committing") and a HEAD without symbolic target ("HEAD has no branch").
[[nodiscard]] Result<std::string> check_history_branch(git_repository* repo);

// Refuses while an operation is in progress, the index has conflicts or staged changes differ
// from HEAD (the "History paused ..." messages). Changes nothing.
[[nodiscard]] Status check_repository_quiet(git_repository* repo);

// The part of check_repository_quiet that does not read the index: HEAD on a branch, no merge,
// rebase or other operation under way.
[[nodiscard]] Status check_repository_idle(git_repository* repo);

// Passes when HEAD names no commit (an unborn branch) or one whose tree can be read; otherwise
// fails naming why: a branch file or a commit object refused at its opening (a pipe, a file past
// its bound) is named, never taken for an unborn branch and so for externally staged changes.
[[nodiscard]] Status check_head_unborn(git_repository* repo);

// The part of check_repository_quiet that reads the index, on `index` as read: no conflict, and
// nothing staged against HEAD's tree as `git diff --cached` shows it (stages_nothing: an
// intent-to-add entry stages nothing, and a mode an old git wrote reads as git reads it).
// `head_index`, when given, holds the entries of HEAD's tree (an index read from it): an index
// that stages nothing against it is quiet without reading the tree again.
[[nodiscard]] Status check_index_quiet(git_repository* repo, git_index* index,
                                       git_index* head_index = nullptr);
// The same against `head` (HEAD's tree as the caller read it; null: no commit yet).
[[nodiscard]] Status check_index_quiet_against(git_repository* repo, git_tree* head,
                                               git_index* index);

// Yes when HEAD names the commit `head` now (null: HEAD has no commit yet).
bool head_is(git_repository* repo, const git_commit* head);

// Yes when one line of `message` (line feeds, a carriage return before one removed) equals the
// trailer "Orvel-Operation: <id>".
bool has_operation_trailer(std::string_view message, std::string_view operation_id);

} // namespace quillora
