/*
 * Merges a proposal's files (theirs) into the project's present files (ours), with the files the
 * proposal started from as the base. The result is held as a patch against ours, so a path without
 * an entry keeps ours. A first pass decides each path of base and theirs on its own, and only
 * texts changed on both sides go through libgit2. Later passes find files that clash with folders
 * and put ours back at and around each conflict, so no conflicting path has an entry in the patch.
 */
#include "core/proposals/proposal_merge.hpp"

#include "core/history/storage/git_support.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace quillora {

namespace {

const Bytes* find(const FileMap& files, const std::string& path) {
    auto found = files.find(path);
    return found == files.end() ? nullptr : &found->second;
}

// Two missing files are the same, but a missing file and an empty one are not.
bool same(const Bytes* left, const Bytes* right) {
    if (!left || !right)
        return left == right;
    return *left == *right;
}

// An empty file counts as text.
bool is_text(const Bytes& bytes) {
    return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) == bytes.end() &&
           is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Whether `inner` names something below the folder `outer`.
bool is_below(const std::string& inner, const std::string& outer) {
    // The size test keeps the index in range and rules out equal paths; the slash test keeps
    // "src2/a" from counting as below "src".
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// Whether some path of `files` lies below `path`, or `path` lies below one of them.
bool clashes_with_folder(const FileMap& files, const std::string& path) {
    // Whatever starts with "<path>/" sorts at or after that string, so the first entry found there
    // settles the question.
    auto below = files.lower_bound(path + "/");
    if (below != files.end() && is_below(below->first, path))
        return true;
    // Tries each parent folder as a file name: for "a/b/c" these are "a" and "a/b".
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (files.contains(path.substr(0, slash)))
            return true;
    return false;
}

// The merged files, held as what they change in ours: each changed path to its merged bytes, or
// none where the merged files lack one that ours holds.
class MergedFiles {
  public:
    // Only a reference to ours is kept, so that map must outlive this object.
    explicit MergedFiles(const FileMap& ours) : m_ours(ours) {}

    void set(const std::string& path, Bytes bytes) { m_changes[path] = std::move(bytes); }
    void remove(const std::string& path) {
        // A deletion is recorded only for a file that ours holds; otherwise dropping the entry is
        // enough.
        if (m_ours.contains(path))
            m_changes[path] = std::nullopt;
        else
            m_changes.erase(path);
    }
    void keep_ours(const std::string& path) { m_changes.erase(path); }

    // The paths of the merged files, sorted.
    std::vector<std::string> paths() const {
        std::vector<std::string> listed;
        for (const auto& path : all_paths()) {
            auto change = m_changes.find(path);
            if (change == m_changes.end() || change->second)
                listed.push_back(path);
        }
        return listed;
    }
    // The paths of the merged files and of ours together, sorted.
    std::vector<std::string> all_paths() const {
        std::vector<std::string> paths;
        paths.reserve(m_ours.size() + m_changes.size());
        // Walks two sorted maps side by side, so a path in both is listed once. Paths marked as
        // deleted are listed too, which lets the last pass of the merge bring them back.
        auto change = m_changes.begin();
        for (const auto& [path, bytes] : m_ours) {
            for (; change != m_changes.end() && change->first < path; ++change)
                paths.push_back(change->first);
            if (change != m_changes.end() && change->first == path)
                ++change;
            paths.push_back(path);
        }
        for (; change != m_changes.end(); ++change)
            paths.push_back(change->first);
        return paths;
    }

    FilePatch take() { return std::move(m_changes); }

  private:
    const FileMap& m_ours;
    FilePatch m_changes;
};

// A three-way merge of text in the repository: the merged bytes, or none when it conflicts.
Result<std::optional<Bytes>> merge_text(git_repository* repository, const std::string& path,
                                        const Bytes& base, const Bytes& ours, const Bytes& theirs) {
    git_index_entry entries[3];
    const Bytes* contents[3] = {&base, &ours, &theirs};
    // The merge call looks contents up by blob id, so all three versions are first written into
    // the repository.
    for (int i = 0; i < 3; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        int code = git_blob_create_from_buffer(&entries[i].id, repository, contents[i]->data(),
                                               contents[i]->size());
        if (code < 0)
            return failure(git_error_text(code));
        // The entry only borrows this pointer, so `path` must stay alive until the merge call is
        // done.
        entries[i].path = path.c_str();
        entries[i].mode = GIT_FILEMODE_BLOB;
        entries[i].file_size = static_cast<std::uint32_t>(contents[i]->size());
    }
    git_merge_file_result result;
    std::memset(&result, 0, sizeof result);
    int code = git_merge_file_from_index(&result, repository, &entries[0], &entries[1], &entries[2],
                                         nullptr);
    if (code < 0)
        return failure(git_error_text(code));
    std::optional<Bytes> merged;
    // Without an automatic merge the buffer holds text with conflict markers, which is dropped in
    // favour of an empty result.
    if (result.automergeable) {
        auto data = reinterpret_cast<const std::uint8_t*>(result.ptr);
        // The buffer belongs to libgit2 and is freed below, so its bytes are copied first.
        merged = Bytes(data, data + result.len);
    }
    git_merge_file_result_free(&result);
    return merged;
}

} // namespace

Result<ScratchRepository> open_merge_repository(const Backend& backend,
                                                const std::string& proposal_id) {
    return open_scratch_repository(TRY(proposal_dir(backend, proposal_id)) / "merge.git",
                                   backend.subscribe_shutdown());
}

namespace {

// merge_proposal_changes, taking the bytes of theirs by moving them out of `taken` when it is
// given (then `taken` is `theirs`).
Result<MergeChanges> merge_changes(git_repository* repository, const FileMap& base,
                                   const FileMap& theirs, const FileMap& ours,
                                   const ShutdownCheck& stop, FileMap* taken) {
    MergedFiles merged(ours);
    std::vector<std::string> conflicts;
    std::vector<std::string> proposal_paths;
    // The bytes of theirs at `path`, for the merged files.
    auto bytes_of_theirs = [taken](const std::string& path, const Bytes& bytes) -> Bytes {
        // Leaves the key in theirs with moved-out bytes, even if the path ends as a conflict or
        // the merge fails later. Each path is visited once and its bytes are not read again after
        // this.
        if (taken)
            return std::move(taken->find(path)->second);
        return bytes;
    };
    std::size_t looked_at = 0;
    // Paths found only in ours are not visited and so stay as they are.
    for (const auto& path : union_paths(base, theirs)) {
        if (++looked_at % 64 == 0)
            TRY(stop.status());
        const Bytes* b = find(base, path);
        const Bytes* t = find(theirs, path);
        const Bytes* o = find(ours, path);
        // The proposal did not touch this path, so ours stands, whether changed, deleted or not.
        if (same(t, b))
            continue;
        // Lists what the proposal added or edited, not what it deleted, and does so even when the
        // path turns out to be a conflict.
        if (t)
            proposal_paths.push_back(path);
        if (!t) {
            // Deleted on both sides, nothing is left to do; deleted by the proposal alone, the
            // file goes only if ours still equals the base.
            if (!o)
                continue;
            if (same(o, b))
                merged.remove(path);
            else
                conflicts.push_back(path);
            continue;
        }
        // Both sides arrived at the same bytes, so there is nothing to record.
        if (same(o, t))
            continue;
        // Compares with ours as it stands, not counting the proposal's own deletions: replacing
        // the file "a" by "a/b" conflicts at "a/b" while ours still has "a".
        if (clashes_with_folder(ours, path)) {
            conflicts.push_back(path);
            continue;
        }
        // With no base either, the proposal alone added the file; with a base, ours deleted what
        // the proposal edited.
        if (!o) {
            if (!b)
                merged.set(path, bytes_of_theirs(path, *t));
            else
                conflicts.push_back(path);
            continue;
        }
        // Both sides added the file with different bytes, and there is no base to merge from.
        if (!b) {
            conflicts.push_back(path);
            continue;
        }
        if (same(o, b)) {
            merged.set(path, bytes_of_theirs(path, *t));
            continue;
        }
        // From here all three versions exist and differ from one another; only text can be merged
        // further.
        if (!is_text(*b) || !is_text(*o) || !is_text(*t)) {
            conflicts.push_back(path);
            continue;
        }
        auto text = TRY(merge_text(repository, path, *b, *o, *t));
        // The merged text can equal ours, when ours already has the proposal's edit, and is still
        // recorded as a change.
        if (text)
            merged.set(path, std::move(*text));
        else
            conflicts.push_back(path);
    }

    // A file where the merged result needs a folder of the same name.
    std::vector<std::string> listed = merged.paths();
    // Looking at the next entry alone would miss clashes: "a.txt" sorts between "a" and "a/b",
    // because '.' comes before '/'.
    for (const auto& folder : listed) {
        // The list is sorted, so the paths below `folder` follow "<folder>/" directly.
        auto first = std::lower_bound(listed.begin(), listed.end(), folder + "/");
        if (first == listed.end() || !is_below(*first, folder))
            continue;
        conflicts.push_back(folder);
        merged.keep_ours(folder);
        for (auto other = first; other != listed.end() && is_below(*other, folder); ++other) {
            conflicts.push_back(*other);
            merged.keep_ours(*other);
        }
    }

    // Nested clashes add a path twice: with "a", "a/b" and "a/b/c", "a/b" is both a folder and a
    // path below one. Sorting first brings such repeats together for `unique`.
    std::sort(conflicts.begin(), conflicts.end());
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    for (const auto& conflict : conflicts) {
        // Deletions near a conflict are undone too: if "a/b" conflicts, a recorded removal of "a"
        // is dropped and ours keeps "a". The paths come as a separate list, so dropping entries
        // while looping is sound. Paths put back here are not added to `conflicts`.
        for (const auto& path : merged.all_paths())
            if (path == conflict || is_below(path, conflict) || is_below(conflict, path))
                merged.keep_ours(path);
    }
    return MergeChanges{merged.take(), std::move(conflicts), std::move(proposal_paths)};
}

} // namespace

// Copies the bytes it needs, so `theirs` is left intact.
Result<MergeChanges> merge_proposal_changes(git_repository* repository, const FileMap& base,
                                            const FileMap& theirs, const FileMap& ours,
                                            const ShutdownCheck& stop) {
    return merge_changes(repository, base, theirs, ours, stop, nullptr);
}

// Saves the copies, but `theirs` must not be read for its contents afterwards, not even after a
// failure.
Result<MergeChanges> merge_proposal_changes_taking_theirs(git_repository* repository,
                                                          const FileMap& base, FileMap& theirs,
                                                          const FileMap& ours,
                                                          const ShutdownCheck& stop) {
    return merge_changes(repository, base, theirs, ours, stop, &theirs);
}

// Starts from a full copy of ours, so conflicting paths, which have no entry in the patch, come
// out with the bytes of ours.
FileMap merged_files(const FileMap& ours, const FilePatch& changes) {
    FileMap merged = ours;
    for (const auto& [path, content] : changes) {
        if (content)
            merged[path] = *content;
        else
            merged.erase(path);
    }
    return merged;
}

Result<MergeResult> merge_proposal(git_repository* repository, const FileMap& base,
                                   const FileMap& theirs, const FileMap& ours) {
    auto merge = TRY(merge_proposal_changes(repository, base, theirs, ours));
    return MergeResult{merged_files(ours, merge.changes), std::move(merge.conflicts)};
}

} // namespace quillora
