#pragma once

#include "platform/fs/tree_paths.hpp" // split_relative_path, remove_temporaries_beside
#include "platform/fs/tree_writer.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// Every write, creation, removal and rename inside a project goes through one TreeWriter opened
// on the project folder: each folder is entered from the root's descriptor without following a
// link, so a folder swapped for a link or moved away while it is written fails the file it
// holds, and nothing outside the project is written or removed. The helpers below take paths
// relative to the writer's root that the caller has checked with the project path rules, and
// name that path in every failure: "<path>: <system's text>" (a folder that moved:
// "<path>: <folder>: " + TreeWriter::k_moved_text).

// Opens the folder `root` for writing below it: its canonical path is opened, so a link named as
// the root is followed there once, and never afterwards. Fails with the system's text.
[[nodiscard]] Result<TreeWriter> open_tree_writer(const std::filesystem::path& root);

// The bits a rewrite of the file `name` of the writer's current folder keeps: its own when it is
// a file; for a new file the usual ones under the umask, with the execute bits when `executable`.
[[nodiscard]] Result<FilePermissions>
permissions_for_write(const TreeWriter& writer, const std::string& name, bool executable);

// The content of the file `path`: nothing when it, or a folder on its way, does not exist. A
// folder or a link there fails, as does a file that cannot be read.
[[nodiscard]] Result<std::optional<Bytes>> read_tree_file(TreeWriter& writer,
                                                          const std::string& path);
// Writes `bytes` as the whole new content of the file `path`, its missing folders created: through
// a temporary beside it, flushed to disk and renamed over it, keeping the permission bits of the
// file it replaces (permissions_for_write). A folder moved away meanwhile fails the write.
[[nodiscard]] Status write_tree_file(TreeWriter& writer, const std::string& path,
                                     std::span<const std::uint8_t> bytes);
// Removes the file (or link) `path` when it is there; a folder fails. A folder moved away
// meanwhile fails the removal.
[[nodiscard]] Status remove_tree_file(TreeWriter& writer, const std::string& path);

// A failed step on the relative `path`, named: "<path>: <its text>".
[[nodiscard]] Status naming_path(const std::string& path, Status outcome);

// Installs a hook that the file commands (project_write, project_mutate) call with the relative
// path once every check has passed, before anything is written (tests only; null removes it).
void set_file_command_hook(std::function<void(const std::string& path)> hook);
// Calls the hook, if any, with `path`.
void reach_file_command_hook(const std::string& path);

} // namespace quillora
