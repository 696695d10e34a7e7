#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {
class TreeWriter;
}

namespace quillora {

// What stands along a project path and at it, as ProjectPathWalk found it.
struct PathPlace {
    enum class Along {
        Reached,   // every folder of the path is a real folder; `entry` is what stands at it
        Missing,   // the folder after the first `real_folders` is not there (nor anything below)
        NotFolder, // it is a file (or anything else but a folder or a link)
        ByPath,    // the path was resolved by path instead (resolve_project_path): `resolved`
    };
    Along along = Along::Reached;
    std::size_t real_folders = 0;  // the leading folders of the path that are real folders
    std::optional<FileInfo> entry; // Reached: the path's own entry, when there is one
    std::filesystem::path resolved;
};

// Checks many paths of one project as resolve_project_path does, each folder walked once from
// the project folder the command holds open (never through a link) for all the paths of it that
// come one after another (sorted paths), and each path's own entry looked at once in its folder,
// with no path built. A path with an empty or "." component, and one whose folder cannot be
// opened, is resolved by the open folder's own handle path instead (Folder::handle_path), so
// that it too is resolved in the folder held, never in one put at the project's path since. One
// thread; the folder walked last stays open.
class ProjectPathWalk {
  public:
    // The walk of the open project folder `root`, found where it is now (Folder::location: the
    // canonical root of the paths it resolves). Without the folder (the caller could not have
    // it: `root` holds the failure) every check fails with that failure.
    explicit ProjectPathWalk(Result<Folder> root);

    // resolve_project_path(root, path)'s verdict, with the same failure texts ("Symlink operations
    // are not supported" for a link on the way or at the path), and what stands there.
    [[nodiscard]] Result<PathPlace> check(const std::string& path);

    // The root's canonical form, or the failure to find it.
    const Result<std::filesystem::path>& canonical_root() const { return m_canonical_root; }

  private:
    // Walks `folder` ("/" separated, plain names; "" for the root) unless walked last.
    void walk(std::string_view folder);

    Result<std::filesystem::path> m_canonical_root;
    std::optional<Folder> m_root_folder;
    bool m_walked = false;
    std::string m_walked_path;
    enum class End { Reached, Missing, NotFolder, Link, Unreadable } m_end = End::Reached;
    std::size_t m_real = 0;
    std::optional<Folder> m_last;
};

// The root folder of `writer`, opened again as a folder of its own, for a ProjectPathWalk over
// the project the writer holds. Fails as TreeWriter::enter does when the root has left its place.
[[nodiscard]] Result<Folder> writer_root_folder(TreeWriter& writer);

} // namespace quillora
