#pragma once

// The project files a restore, its roll back and its undo change: compared by blob id, written
// from the version's blobs a piece at a time, never held whole.

#include "core/history/project_files.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <git2.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quillora {

// Contents by project-relative path, each by its blob id.
using BlobIds = std::map<std::string, git_oid>;

// The blob ids of `files`.
[[nodiscard]] BlobIds blob_ids_of(const TreeEntryIds& files);

// What stands on disk at some paths: the blob id of each regular file, and the paths where
// something else stands (a folder, a link, a special file). A path in neither holds nothing.
struct DiskFiles {
    BlobIds files;
    std::set<std::string> others;
};

// What stands at each of `paths` in the project folder `writer` holds, walked from it and never
// through a link (a link on the way counts as something else standing there); each regular file
// is hashed as git hashes a blob, a piece at a time. A path whose folder is missing (or a file)
// holds nothing. Fails naming the path.
[[nodiscard]] Result<DiskFiles> read_disk_files(TreeWriter& writer,
                                                const std::set<std::string>& paths);

// What undoing a restore stopped half-way changes: only what still stands as the restore left it,
// so that a file written since (by the user after a restart, by another instance) is kept.
struct RestoreUndo {
    std::vector<std::string> remove; // files the version added that still hold its content
    TreeEntryIds restore;            // checkpoint files the restore overwrote or removed
};

// A checkpoint file comes back where the disk holds the version's content, or holds nothing
// where the version has no file (the restore removed it); a file the version added goes only
// while it holds the version's content. A file that holds anything else was written after the
// restore.
[[nodiscard]] RestoreUndo plan_restore_undo(const TreeEntryIds& checkpoint,
                                            const TreeEntryIds& version, const DiskFiles& on_disk);

// The paths of `files` whose content `before` (the content on disk) does not hold, those a
// write changes; paths in `held` (files the user asked git to leave alone) are never written.
[[nodiscard]] std::vector<std::string>
paths_to_write(const TreeEntryIds& files, const BlobIds& before, const std::set<std::string>& held);

// The paths of `before` that `after` lacks, those a removal removes, but for those in `held`.
template <class Before, class After>
[[nodiscard]] std::vector<std::string> paths_to_remove(const Before& before, const After& after,
                                                       const std::set<std::string>& held) {
    std::vector<std::string> paths;
    for (const auto& entry : before)
        if (!after.contains(entry.first) && !held.contains(entry.first))
            paths.push_back(entry.first);
    return paths;
}

// Checks each path with the project path rules, its way walked from the project folder `writer`
// holds open and never through a link, before any file changes; a refusal names the path:
// "<path>: Symlink operations are not supported".
[[nodiscard]] Status check_paths(const TreeWriter& writer, const std::filesystem::path& project,
                                 const std::vector<std::string>& paths);

// Checks, before any file changes, that no path lies in a mount inside the project: a restore
// refused there changes nothing, and its roll back has nothing to put back.
[[nodiscard]] Status check_no_mounts(TreeWriter& writer, const std::vector<std::string>& paths);

// Refuses at once, naming the file, a blob of `files` at one of `paths` that could only be read
// whole and that the process's whole could never hold (check_blob_readable).
[[nodiscard]] Status check_blobs_readable(git_repository* repo, const TreeEntryIds& files,
                                          const std::vector<std::string>& paths);

// Writes the files of `files` that `before` does not hold (paths_to_write) from their blobs in
// `repo`, a piece at a time, with git's executable bit, through `writer`: each through a
// temporary renamed over the file, so a crash never leaves a truncated document. A folder moved
// or swapped for a link meanwhile fails the file ("<path>: ...") and nothing is written outside
// the project; a path in a mount inside the project fails ("<path>: <mount>: another file system
// is mounted here; not written"). Calls the restore's file hook after each file.
[[nodiscard]] Status write_changed_files(TreeWriter& writer, git_repository* repo,
                                         const TreeEntryIds& files, const BlobIds& before,
                                         const std::set<std::string>& held);

// Removes each of `paths` through `writer`; a path that does not exist is skipped.
[[nodiscard]] Status remove_files(TreeWriter& writer, const std::vector<std::string>& paths);

} // namespace quillora
