#pragma once

#include "core/projects/project_writer.hpp" // naming_path
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// Every write the history makes inside a project (a restore, its undo, the history's own files
// such as ".codexorvel/history-state.json" and ".gitignore") goes through a TreeWriter opened on
// the project folder: each folder is entered without following a link, and a folder that is
// moved or swapped for a link meanwhile fails the file it holds, so nothing is written or
// removed outside the project. Errors name the project-relative path ("<path>: <text>").

// Opens the writer on the project folder `project` itself: a link standing at that path is
// refused (a project folder swapped for a link is never written through); links on the way to it
// are followed. Fails with "<project>: <system's text>".
[[nodiscard]] Result<TreeWriter> open_project_writer(const std::filesystem::path& project);

// Makes the folder of the project-relative `path` the writer's current one and gives the file's
// name in it. With `Create`, missing folders are made; with `Existing`, none when a folder on
// the way is missing. Fails as TreeWriter::enter does (the message is not prefixed).
enum class MissingFolders { Create, Existing };
[[nodiscard]] Result<std::optional<std::string>>
enter_folder_of(TreeWriter& writer, const std::string& path, MissingFolders missing);

// Writes `bytes` to the project-relative `path` atomically through `writer`, its folders made
// when missing. Fails with "<path>: <text>".
[[nodiscard]] Status write_project_file(TreeWriter& writer, const std::string& path,
                                        std::span<const std::uint8_t> bytes, Flush flush,
                                        FilePermissions permissions);

// Removes the entry at the project-relative `path` through `writer` (a link is removed as a
// link); a path that is missing, or whose folder is, is passed over. Fails with "<path>: <text>",
// also when the file's folder was moved away meanwhile.
[[nodiscard]] Status remove_project_file(TreeWriter& writer, const std::string& path);

// Writes `text` to the history's own file `path` (project-relative) in `project`, through a
// writer of its own opened on `project` (open_project_writer).
[[nodiscard]] Status write_history_file(const std::filesystem::path& project,
                                        const std::string& path, std::string_view text);

} // namespace quillora
