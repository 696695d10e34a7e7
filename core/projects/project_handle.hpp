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
#include <string_view>

namespace quillora {

// The project folder of one command, opened once: every read, write, creation, rename and
// removal the command makes inside the project goes through this handle's descriptors, never
// through a path joined onto the root again. Each folder is entered from the root's descriptor
// without following a link, and a folder once entered must stay where it was, so a folder (or
// the project folder itself) moved away or swapped for a link while the command runs fails the
// file it holds, and nothing outside the project is read, written or removed. A removal never
// enters a mount inside the project (TreeWriter::check_removable, remove_tree_in).
//
// A link at the registered path is refused, for every command alike: the registry holds the
// project folder's canonical path, so a link standing there now was put in the folder's place
// since. Links on the way to the registered path (its parent folders) are followed once, when the
// handle is opened.
//
// The helpers below take paths relative to the root that the caller has checked with the project
// path rules, and name that path in every failure: "<path>: <system's text>" (a folder that
// moved: "<path>: <folder>: " + TreeWriter::k_moved_text). One thread at a time; move-only.
class ProjectHandle : public TreeWriter {
  public:
    // Opens the project folder `root` as the rule above says. Fails with "<root>: " +
    // k_project_folder_is_link for a link there, else with "<root>: <system's text>".
    [[nodiscard]] static Result<ProjectHandle> open(const std::filesystem::path& root);

    static constexpr const char* k_project_folder_is_link =
        "the project folder is a symbolic link; it is not followed";

  private:
    explicit ProjectHandle(TreeWriter writer) : TreeWriter(std::move(writer)) {}
};

// ProjectHandle::open.
[[nodiscard]] Result<ProjectHandle> open_project_handle(const std::filesystem::path& root);

// The bits a rewrite of the file `name` of the writer's current folder keeps: its own when it is
// a file; for a new file the usual ones under the umask, with the execute bits when `executable`.
[[nodiscard]] Result<FilePermissions>
permissions_for_write(const TreeWriter& writer, const std::string& name, bool executable);

// Makes the folder of the relative `path` the writer's current one and gives the file's name in
// it. With `Create`, missing folders are made; with `Existing`, nothing when a folder on the way
// is missing. Fails as TreeWriter::enter does (the message is not prefixed).
enum class MissingFolders { Create, Existing };
[[nodiscard]] Result<std::optional<std::string>>
enter_folder_of(TreeWriter& writer, const std::string& path, MissingFolders missing);

// The content of the file `path`: nothing when it, or a folder on its way, does not exist. A
// folder or a link there fails, as does a file that cannot be read.
[[nodiscard]] Result<std::optional<Bytes>> read_tree_file(TreeWriter& writer,
                                                          const std::string& path);
// Writes `bytes` as the whole new content of the file `path`, its missing folders created:
// through a temporary beside it, flushed to disk as `flush` says and renamed over it, with
// `permissions`, by default the bits of the file it replaces (permissions_for_write). A folder
// moved away meanwhile fails the write.
[[nodiscard]] Status write_tree_file(TreeWriter& writer, const std::string& path,
                                     std::span<const std::uint8_t> bytes,
                                     std::optional<FilePermissions> permissions = std::nullopt,
                                     Flush flush = Flush::Now);
// Removes the file (or link) `path` when it is there; a path that is missing, or whose folder
// is, is passed over; a folder fails. A folder moved away meanwhile fails the removal.
[[nodiscard]] Status remove_tree_file(TreeWriter& writer, const std::string& path);

// Writes `text` to the program's own file `path` (relative to the project folder `root`, such as
// ".codexorvel/history-state.json"), through a handle of its own (open_project_handle), with the
// usual bits of a new file.
[[nodiscard]] Status write_project_text(const std::filesystem::path& root, const std::string& path,
                                        std::string_view text);

// A failed step on the relative `path`, named: "<path>: <its text>".
[[nodiscard]] Status naming_path(const std::string& path, Status outcome);

// The failure text `error` of a file command (project_read, project_write, project_mutate) as the
// command answers it: a system's text ("<strerror> (os error <n>)") without the paths that the
// steps put before it, so "sub/x.tex: sub: Not a directory (os error 20)" gives "Not a directory
// (os error 20)". The program's own texts, which name what they refuse ("<path>: Symlink
// operations are not supported", "<root>: folder moved or replaced while it was written", "<path>
// is not a regular file"), are given back as they are.
[[nodiscard]] std::string system_text_alone(std::string error);

// Installs a hook that the file commands (project_read, project_write, project_mutate) call with
// the relative path once every check has passed, before anything is read or written (tests only;
// null removes it).
void set_file_command_hook(std::function<void(const std::string& path)> hook);
// Calls the hook, if any, with `path`.
void reach_file_command_hook(const std::string& path);

} // namespace quillora
