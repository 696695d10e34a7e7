#pragma once

#include "core/history/storage/git_support.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillora {

// Yes when the user told git to leave the entry's file alone (`--skip-worktree` or
// `--assume-unchanged`): the history then keeps the indexed content and the flag.
bool is_user_held_entry(const git_index_entry& entry);

// Where the repository keeps its index file, found without reading the index. Fails with the
// git error text.
[[nodiscard]] Result<std::string> repository_index_path(git_repository* repo);

// The repository's index as it is on disk now, parsed once into an index of its own (not the
// repository's shared one: nothing another caller changed in memory is seen, and changes to it
// stay in it). An index file that does not exist gives an empty index. Fails with the git error
// text.
[[nodiscard]] Result<IndexHandle> read_repository_index(git_repository* repo);

// The repository's index read as read_repository_index reads it, with the time its file was
// written: an entry whose modification time is not before that time is racily clean (the file
// may have changed again in the same instant, keeping every stat datum).
struct TimedIndex {
    IndexHandle index;
    // None when the file was replaced or changed while it was read, or is missing: then no
    // entry's stat data can be trusted.
    std::optional<timespec> written;
    // The file read, as it was during the whole read; none as for `written`.
    std::optional<FileInfo> file;
};
[[nodiscard]] Result<TimedIndex> read_timed_index(git_repository* repo);

// Frees `index` (none: nothing) on another thread, or here when no thread takes it: an index of
// a hundred thousand entries takes milliseconds to free, which no answer need wait for. The
// index must be one of its own (git_index_open), used by nothing else.
void free_index_later(IndexHandle index);
// The same for the index file at `path` (repository_index_path): touches no repository, so it
// may run on another thread while the repository is used.
[[nodiscard]] Result<TimedIndex> read_timed_index_at(const std::string& path);

// Yes when the repository's index file is still the very one `read` holds: the same file, size,
// times and checksum (the last bytes of the file, a hash of all before them). Reads 20 bytes.
bool is_current_index(git_repository* repo, const TimedIndex& read);

// The index file at `path` opened with the entries of `commit`'s tree in place of any it held
// (none for a null commit), in memory: nothing is written until the caller writes it. Fails with
// the git error text.
[[nodiscard]] Result<IndexHandle> open_index_of_commit(const std::string& path, git_commit* commit);

// The entry of the index at `repo_path` (stage 0), or null.
const git_index_entry* index_entry_at(git_index* index, const std::string& repo_path);

// Yes when `index` stages nothing against `head` (an index holding the entries of HEAD's tree), as
// `git diff --cached` judges it: the same paths at stage 0, each with the same blob and the same
// mode once both are read as git reads a mode (canonical_mode). An intent-to-add entry
// (`git add -N`) stages nothing and is passed over. Entries at other stages (conflicts) are not
// looked at: the caller refuses them first.
bool stages_nothing(git_index* index, git_index* head);

// A mode as git reads it from a tree or an index (canon_mode): a regular file's is 100644 or, with
// its owner's execute bit, 100755, whatever other bits an old git wrote (100664); a link's,
// gitlink's and folder's are their kind's.
std::uint32_t canonical_mode(std::uint32_t mode);

// The project-relative paths of the user-held entries of the repository's index that lie inside
// the project (`prefix` as document_prefix gives it). An index that cannot be read holds none.
std::set<std::string> user_held_paths(git_repository* repo, const std::string& prefix);

// git's stat cache. A file whose index entry names the blob HEAD holds, whose lstat data match
// the entry's, whose entry git did not smudge (size 0 with a blob that is not empty) and that is
// not racily clean (changed in the same instant as the index was written, so that a later change
// could keep the same time) holds that blob: git trusts it without reading the file, and so does
// the history. The rules are git's (ce_match_stat_basic, is_racy_timestamp), kept together in
// index_entries.cpp.
class StatCache {
  public:
    // The repository's index and the time its file was written; an index that cannot be read
    // trusts nothing.
    static StatCache read(git_repository* repo);
    // The same from the index file at `path` (repository_index_path), with no repository.
    static StatCache read_at(const std::string& path);
    // Yes when the file whose index entry is `entry` (null: none) and whose metadata (link not
    // followed) are `info` holds the blob `id`.
    bool holds(const git_index_entry* entry, const FileInfo& info, const git_oid& id) const;
    git_index* index() const { return m_read.index.get(); }
    // The index read, given up by the cache, which trusts nothing after.
    TimedIndex take_index() { return std::move(m_read); }

  private:
    TimedIndex m_read; // always with its time when it holds an index
};

// What a read of the project saw. A recording puts it in the index it leaves, as `git add` does,
// so the next snapshot trusts the files without reading them.
struct ObservedFiles {
    // For each file read, the stat data taken before the read and the blob id of the bytes read,
    // keyed by repository path.
    std::map<std::string, git_index_entry> files;
    // The repository's index the read judged files by (none when it could trust none): the
    // recording takes it as the user's index when the file is still that one (is_current_index)
    // rather than read it again. It was read through the descriptor path of the file as it was
    // when the read began (/proc/self/fd/N), long closed since: it is only ever looked at, never
    // read again or written.
    TimedIndex index;
    // Set by the caller before the read: the operation the recording will make of it (empty:
    // none). The read then holds HEAD's entries as that operation's temporary index, unwritten.
    std::string operation_id;
    // HEAD's entries as read for `operation_id` (none if they could not be read so), opened at
    // `head_index_path`, from the commit `head_commit` (none: the repository had none). The
    // recording starts from them while HEAD is still that commit, rather than read its tree again.
    IndexHandle head_index;
    std::string head_index_path;
    std::optional<git_oid> head_commit;
};
git_index_entry observed_entry(const FileInfo& info, const git_oid& id);

// Sets the stat data of each entry of `index` that an observation of the same blob covers, in
// place: the trees the index caches stay valid.
void apply_observed_files(git_index* index, const ObservedFiles& observed);

// Copies onto each entry of `fresh` (built from a tree, so without stat data or flags) what the
// entry of the same path in `previous` carries, when both name the same blob with the same
// mode: git's stat cache and the user's flags survive a commit made beside the index. Stat data
// that are racily clean against `previous`'s time are smudged as git smudges them (size zero),
// since in the newer index they would no longer look racy: the file's content is checked again
// by the next reader. Fails with the git error text.
[[nodiscard]] Status carry_index_entries(git_index* fresh, const TimedIndex& previous);

} // namespace quillora
