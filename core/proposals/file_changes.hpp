#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/history/content_file.hpp"
#include "core/projects/project_handle.hpp"
#include "core/review/review.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// Writing a map of files into a folder: a workspace, or the project an application changes.

// Refuses a path with a component that an isolation scan always leaves out (tool state such as
// ".git", tool folders such as "venv"): "Refusing a protected path: <path>".
[[nodiscard]] Status check_workspace_path(const std::string& path);

// How apply_file_changes writes.
struct FileChangeOptions {
    // Called with the count of files written or removed so far, after each one.
    std::function<void(std::size_t)> after_write;
    // The paths git records as executable: a new file there gets the execute bits.
    std::set<std::string> executable_paths;
    // Asked before each path is checked and before each file is written: once raised, the
    // writing ends with k_shutting_down and the files not yet written are left as they are.
    ShutdownCheck stop;
    // When given, receives every path whose folder the writing reached: written, removed, or
    // failed on there. The others are as they were.
    std::set<std::string>* reached = nullptr;
    // When given, the contents of the new files kept on disk: their entries in the new map stand
    // in for them (content_stand_in), and they are written from their files a piece at a time.
    const ContentFiles* kept = nullptr;
};

// Brings the folder held open by `writer` from `old` to `new`: every path that differs
// between the maps is checked first (the project path rules and check_workspace_path, walked
// from the writer's own root folder: a ProjectPathWalk), so a refused path writes nothing; the
// temporaries that a killed earlier write left beside the changed paths are removed; then removed
// paths are deleted and changed ones written atomically with their parents created, all flushed
// to disk together at the end. Every folder is reached from the root's descriptor without
// following a link (TreeWriter): a folder moved away or swapped for a link meanwhile fails the
// file it holds, so nothing is written or removed outside the root. Stops at the first failure,
// without rollback; a failed write or removal names its path ("<path>: <system's text>", or
// "<path>: <folder>: " + TreeWriter::k_moved_text). Every rewrite keeps the file's permission bits;
// a new file gets the usual ones under the umask, with the execute bits when its path is in
// `executable_paths` (those git records as executable, so that the history and the file agree).
[[nodiscard]] Status apply_file_changes(TreeWriter& writer, const FileMap& old_files,
                                        const FileMap& new_files, const FileChangeOptions& options);

// Gives each file of `files` under the open folder `destination` the permission bits of the same
// path under the open folder `source` (regular files on both sides only; links never followed).
// Each file is looked up, and its bits set, relative to its folder, itself reached folder by
// folder from the open folder without following a link, and without opening the file for reading
// or writing (a file its owner may neither read nor write works too), so a link swapped in for the
// file or a folder on its way is skipped, never followed. Fails with the system's text when a
// folder cannot be opened or the bits cannot be set.
[[nodiscard]] Status keep_file_modes(Folder source, Folder destination, const FileMap& files);

} // namespace quillora
