#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::sync {

// Whether a folder of this name is left out of the zip with all it holds: ".git", ".orvel",
// ".codexorvel" or "__MACOSX", letter case ignored (a name that is not UTF-8 is none of them).
[[nodiscard]] bool is_skipped_folder_name(std::string_view name);

// Whether a file at `relative` (from the project folder) is left out of the zip: its name is one
// of the skipped names or has a skipped ending, or a component of its path (its own name too)
// is a skipped folder name; letter case ignored.
[[nodiscard]] bool is_skipped_path(const std::filesystem::path& relative);

// One folder that the walk of a project entered, as it was when it was listed.
struct WalkedFolder {
    std::size_t parent = 0;         // the folder it is in; the root (index 0) names itself
    std::string name;               // its name in that folder; empty for the root
    std::filesystem::path relative; // from the project folder; empty for the root
    FileIdentity identity;
    std::vector<std::pair<std::string, EntryType>> entries; // all of them, in byte order
};

// One file that belongs in the project's zip.
struct WalkedFile {
    std::size_t folder = 0; // the walked folder it is in
    std::string name;
    std::filesystem::path relative;
    EntryType type = EntryType::File; // as listed: a file or a link
};

// What the walk of a project found: the folders root first, then depth-first; the files in the
// zip's order (names in byte order, each folder's contents at its place among its siblings).
struct ProjectWalk {
    std::vector<WalkedFolder> folders;
    std::vector<WalkedFile> files;
    // A folder listed that was gone (or no folder any more) when the walk went to enter it: the
    // project changed under the walk, which stopped there.
    std::optional<std::filesystem::path> changed;
};

// Walks the open project folder `root` (shown as `root_path` in messages) through descriptors:
// each folder is opened relative to its parent, never through a link, and its files are named
// relative to it. Leaves out what the zip never holds: build products, the link file, system
// clutter and the ".git", ".orvel", ".codexorvel" and "__MACOSX" folders (letter case ignored),
// pipes, sockets and devices, and links that do not lead to a file or folder inside the project
// that it would take itself (checked before anything there is opened: resolve_link_inside). A
// subfolder that is gone (or no folder any more) when it is opened ends the walk with `changed`
// naming it. Fails with the
// io error "failed to read folder <path>: ...", or with sync_error_shutting_down once `shutdown`
// is raised (asked before each entry). Blocking file work.
[[nodiscard]] SyncResult<ProjectWalk> walk_project(const Folder& root,
                                                   const std::filesystem::path& root_path,
                                                   const ShutdownCheck& shutdown);

// The folders of a walk opened again from the root down by their names, never through a link,
// each checked to be the very folder that the walk entered there. The line of folders to the
// last one opened stays open, so folders asked for in walk order cost one open each. Borrows the
// root and the walk; one thread.
class WalkedFolders {
  public:
    WalkedFolders(const Folder& root, const ProjectWalk& walk) : m_root(root), m_walk(walk) {}

    // The walked folder `index`; nullptr when it, or a folder above it, is no longer the folder
    // walked at its name (moved, removed, replaced). Fails with the system's text.
    [[nodiscard]] Result<const Folder*> open(std::size_t index);

  private:
    const Folder& m_root;
    const ProjectWalk& m_walk;
    std::vector<std::pair<std::size_t, Folder>> m_line; // below the root, outermost first
};

// The first walked folder that is no longer as it was listed: not at its name in its parent (or
// another folder there), or holding other entries (names and types; a file replaced under its
// name, as an editor saves, does not count). Nothing when all are as listed. Fails with the io
// error "failed to read folder <path>: ...".
[[nodiscard]] SyncResult<std::optional<std::filesystem::path>>
first_changed_folder(const Folder& root, const std::filesystem::path& root_path,
                     const ProjectWalk& walk);

// Opens a walked file of the open `folder` for reading, checked on the open file: a listed file
// is opened without following a link; a link (listed so, or one that took the file's name since)
// is resolved first (resolve_link_inside, `root_path` naming `root`) and its target opened only
// when it is a regular file packing would take itself, inside the open project folder `root`.
// Nothing when the file is no longer what the walk found: gone, a folder, a pipe, or a link that
// leads outside, nowhere or into a folder packing skips. A link to a folder inside the project
// fails as a file that cannot be read, "Is a directory (os error 21)"; other failures carry the
// system's text.
[[nodiscard]] Result<std::optional<File>> open_walked_file(const Folder& root,
                                                           const std::filesystem::path& root_path,
                                                           const Folder& folder,
                                                           const WalkedFile& file);

} // namespace quillora::sync
