#pragma once

#include "core/review/review.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace quillora {

// Writing a map of files into a folder: a workspace, or the project an application changes.

// Refuses a path with a component that an isolation scan always leaves out (tool state such as
// ".git", tool folders such as "venv"): "Refusing a protected path: <path>".
[[nodiscard]] Status check_workspace_path(const std::string& path);

// Brings the folder `root` from `old` to `new`: every path that differs between the maps is
// checked first (the project path rules and check_workspace_path), so a refused path writes
// nothing; then removed paths are deleted and changed ones written atomically with their parents
// created, all flushed to disk together at the end. Stops at the first failure, without rollback;
// a failed write or removal names its path ("<path>: <system's text>").
[[nodiscard]] Status apply_file_changes(const std::filesystem::path& root, const FileMap& old_files,
                                        const FileMap& new_files);
// The same, calling `after_write` with the count of files written so far after each one.
[[nodiscard]] Status apply_file_changes(const std::filesystem::path& root, const FileMap& old_files,
                                        const FileMap& new_files,
                                        const std::function<void(std::size_t)>& after_write);
// Every rewrite keeps the file's permission bits; a new file gets the usual ones under the umask,
// with the execute bits when its path is in `executable_paths` (those git records as executable,
// so that the history and the file agree). The temporaries that a killed earlier write left
// beside the changed paths are removed before anything is written.
[[nodiscard]] Status apply_file_changes(const std::filesystem::path& root, const FileMap& old_files,
                                        const FileMap& new_files,
                                        const std::function<void(std::size_t)>& after_write,
                                        const std::set<std::string>& executable_paths);

// Gives each file of `files` under `destination` the permission bits of the same path under
// `source` (regular files on both sides only; links never followed). The bits are set relative to
// the file's folder, itself reached folder by folder from `destination` without following a
// link, and without opening the file for reading or writing (a file its owner may neither read
// nor write works too), so a link swapped in for the file or a folder on its way is skipped,
// never followed. Fails with the system's text when a folder cannot be opened or the bits
// cannot be set.
[[nodiscard]] Status keep_file_modes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination,
                                     const FileMap& files);

} // namespace quillora
