#pragma once

#include "platform/fs/file.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillora {

// Writes folders and new files below one root folder, for unpackers of outside archives. Every
// folder is created and entered relative to its parent's open descriptor, never through a link,
// and a folder once entered must stay where it was: when it has been moved away, or swapped for
// a link or another folder, the next call that goes through it fails. The root itself is held
// to its place in its parent folder the same way. So nothing is written outside the root through
// a folder that left it, and a tree written without a failure is whole.
//
// The folders of the path entered last stay open (the first k_open_levels of them and the
// deepest), so that the entries of one folder in a row cost one check per level instead of a
// walk from the root; a deeper path is walked again below that depth. Move-only; one thread at a
// time.
class TreeWriter {
  public:
    static constexpr std::size_t k_open_levels = 32;

    // Opens `root`, which must be an existing folder; a link in its last component is refused
    // ("Too many levels of symbolic links"), links on the way to it are followed. With
    // `expected` (the folder the caller has just made), a root that is another folder fails
    // with "<root>: " + k_moved_text. Fails with the system's text.
    [[nodiscard]] static Result<TreeWriter> open(const std::filesystem::path& root,
                                                 const std::optional<FileIdentity>& expected = {});

    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;
    TreeWriter(TreeWriter&& other) noexcept;
    TreeWriter& operator=(TreeWriter&&) = delete;
    ~TreeWriter();

    // Makes `folder` (relative to the root, without "." or ".." components; empty for the root)
    // the current folder, creating it and every missing parent (permissions 0777 narrowed by the
    // umask). An existing folder there is entered; a link or anything else that is not a folder
    // fails. Fails with "<folder so far>: " and the system's text, or with "<folder so far>: " +
    // k_moved_text when a folder entered before is no longer the same folder at its place.
    [[nodiscard]] Status enter(const std::filesystem::path& folder);

    // Creates the file `name` (one component) in the current folder, open for writing, with
    // `permissions` narrowed by the umask. An entry of that name is removed first, so that it is
    // replaced and never written through (a link, or a second name of a file elsewhere); a folder
    // there fails with "Is a directory". Fails with the system's text.
    [[nodiscard]] Result<File> create_file(const std::string& name, unsigned permissions = 0666);

    // Checks that the root and every folder of the current path are still the ones entered, at
    // their places (call
    // it after a file is written: a folder moved away meanwhile took the file with it). Fails as
    // `enter` does for a moved folder.
    [[nodiscard]] Status check();

    // Removes the file `name` from the current folder, wherever that folder is now: undoes a
    // create_file whose folder `check` found moved away. Fails with the system's text.
    [[nodiscard]] Status remove_file(const std::string& name);

    static constexpr const char* k_moved_text = "folder moved or replaced while it was written";

  private:
    using Identity = FileIdentity;
    struct Level {
        std::string name;
        Identity identity;
        int handle = -1; // open for the first k_open_levels levels and the deepest
    };

    TreeWriter(int root, int root_parent, std::string root_name, std::string root_path,
               Identity root_identity)
        : m_root(root), m_root_parent(root_parent), m_root_name(std::move(root_name)),
          m_root_path(std::move(root_path)), m_root_identity(root_identity) {}
    Status check_root() const;
    int current_handle() const;
    std::string path_to(std::size_t depth) const;
    void close_levels_from(std::size_t depth);

    int m_root = -1;
    int m_root_parent = -1; // the folder holding the root, when its path names one
    std::string m_root_name, m_root_path;
    Identity m_root_identity;
    std::vector<Level> m_levels;                         // the current folder's path below the root
    std::unordered_map<std::string, Identity> m_entered; // every folder entered, by its path
};

} // namespace quillora
