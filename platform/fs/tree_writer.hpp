#pragma once

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/written_files.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillora {

// Writes, replaces and removes folders and files below one root folder: for unpackers of outside
// archives, and for the writers of a project's files (an application, its undo). Every folder is
// created and entered relative to its parent's open descriptor, never through a link, and a
// folder once entered must stay where it was: when it has been moved away, or swapped for a link
// or another folder, the next call that goes through it fails. The root itself is held to its
// place in its parent folder the same way. So nothing is written or removed outside the root
// through a folder that left it or a link put in a folder's place, and a tree written without a
// failure is whole.
//
// The folders of the path entered last stay open (the first k_open_levels of them and the
// deepest), so that the entries of one folder in a row cost one check per level instead of a
// walk from the root; a deeper path is walked again below that depth. Move-only; one thread at a
// time.
class TreeWriter {
  public:
    static constexpr std::size_t k_open_levels = 32;

    // Opens `root`, which must be an existing folder; a link in its last component is refused
    // with "<root>: " + k_link_text, links on the way to it are followed. With
    // `expected` (the folder the caller has just made), a root that is another folder fails
    // with "<root>: " + k_moved_text. Fails with the system's text.
    [[nodiscard]] static Result<TreeWriter> open(const std::filesystem::path& root,
                                                 const std::optional<FileIdentity>& expected = {});
    // A writer rooted at the open folder `folder` itself, wherever it is now: opened again with a
    // descriptor of its own, never looked for by a name or a path. Nothing holds it to a place
    // (`check` checks the folders below it only); the root's path in the writer's texts is the
    // folder's handle path. Fails with the system's text.
    [[nodiscard]] static Result<TreeWriter> over(const Folder& folder);

    TreeWriter(const TreeWriter&) = delete;
    TreeWriter& operator=(const TreeWriter&) = delete;
    TreeWriter(TreeWriter&& other) noexcept;
    TreeWriter& operator=(TreeWriter&&) = delete;
    ~TreeWriter();

    // Makes `folder` (relative to the root, without "." or ".." components; empty for the root)
    // the current folder, creating it and every missing parent (permissions 0777 narrowed by the
    // umask). An existing folder there is entered; a link (k_link_text) or anything else that is
    // not a folder fails. Fails with "<folder so far>: " and the system's text, or with "<folder
    // so far>: " + k_moved_text when a folder entered before is no longer the same folder at its
    // place ("<folder so far>: " + k_link_text when what stands there now is a link).
    [[nodiscard]] Status enter(const std::filesystem::path& folder);
    // The same without creating anything: false when a folder on the way is missing (and was
    // never entered), the current folder then being the deepest one that exists.
    [[nodiscard]] Result<bool> enter_existing(const std::filesystem::path& folder);
    // Makes the parent of the current folder the current one (the root stays the root). The
    // parent is reached from the current folder, wherever the two are now, and must be the
    // folder entered there: a current folder moved into another folder fails as `enter` does
    // for a moved folder. A parent moved away together with it is not seen, nor is anything
    // above (call `check` for that). For walks up a deep tree: one step costs one lookup.
    [[nodiscard]] Status leave();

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
    // create_file whose folder `check` found moved away. A link is removed as a link; a folder
    // fails. A current folder reached through a mount (another file system, or a bind mount)
    // fails with "<folder>: " + k_other_file_system, as every removal of this writer does.
    // Fails with the system's text.
    [[nodiscard]] Status remove_file(const std::string& name);

    // The entry `name` of the current folder itself (a link's own metadata); nothing when no
    // entry has that name. Fails with the system's text.
    [[nodiscard]] Result<std::optional<FileInfo>> info(const std::string& name) const;
    // The content of the regular file `name` of the current folder, opened without following a
    // link and without waiting (as read_file_no_follow opens a path); nothing when no entry has
    // that name. A link fails with "Too many levels of symbolic links (os error 40)", a folder
    // with "Is a directory (os error 21)", anything else with "<name> is not a regular file".
    [[nodiscard]] Result<std::optional<Bytes>> read_file(const std::string& name) const;
    // The regular file `name` of the current folder opened for reading as read_file opens it,
    // for a reader that judges its size before it reads: nothing when no entry has that name;
    // fails as read_file fails.
    [[nodiscard]] Result<std::optional<File>> open_to_read(const std::string& name) const;
    // Writes `bytes` to the file `name` of the current folder as write_file_atomic does: through
    // a new temporary beside it (never through a link), renamed over whatever stands at the name
    // (a link is replaced, a folder fails). Then checks the folders as `check` does: a folder
    // moved away meanwhile took the file with it, and the write fails as moved. A file whose
    // temporary would have a full path (the root's path as given, the folders, the name) of
    // PATH_MAX bytes or more is refused with "File name too long (os error 36)", as a write by
    // path is: a temporary left by a killed write is found and removed by its path.
    [[nodiscard]] Status write_file_atomic(const std::string& name,
                                           std::span<const std::uint8_t> bytes, Flush flush,
                                           FilePermissions permissions);
    // The same for a content that `produce` hands to its sink piece by piece
    // (write_file_atomic_streamed): never whole in memory.
    [[nodiscard]] Status write_file_atomic(const std::string& name,
                                           const std::function<Status(const ByteSink&)>& produce,
                                           Flush flush, FilePermissions permissions);
    // Removes the folder `name` of the current folder when it is an empty folder (never a link):
    // false, changing nothing, when it is missing, not empty or not a folder. Fails with the
    // system's text.
    [[nodiscard]] Result<bool> remove_empty_folder(const std::string& name);
    // Removes the entry `name` of the current folder: a folder together with everything inside
    // it, depth first (a link met inside is removed as a link, never entered), anything else as
    // itself. False, changing nothing, when no entry has that name. A folder inside that is a
    // mount is never entered (the removal fails naming it), and each folder must still be at its
    // name when something is removed from it (remove_tree_in). Then checks the folders as
    // `check` does. Fails with the system's text, leaving what a removal that failed part-way
    // had not reached.
    [[nodiscard]] Result<bool> remove_tree(const std::string& name);
    // Moves the entry `name` of the current folder to `to_name` in the existing folder
    // `to_folder` (relative to the root), which becomes the current folder. The folders of both
    // sides are checked before the move, as `enter` checks them, and the destination's after it,
    // as `check` does; the move is one rename that never replaces anything at the new name
    // ("File exists (os error 17)") and never follows a link in either name (a file system
    // without the no-replace rename moves by steps, as Folder::rename does). False, moving
    // nothing, when a folder of `to_folder` is missing. Fails with the system's text, or as
    // `enter` fails for a moved folder.
    [[nodiscard]] Result<bool> move(const std::string& name, const std::filesystem::path& to_folder,
                                    const std::string& to_name);
    // The current folder, opened again as a folder of its own (for listing it).
    [[nodiscard]] Result<Folder> current_folder() const;
    // The root folder, opened again as a folder of its own, wherever it is now and whatever the
    // current folder is (for walks that must start from the folder opened, never from a path).
    [[nodiscard]] Result<Folder> root_folder() const;
    // The path (below the root) of the first folder of the current path that is a mount, or on
    // another file system than the root: nothing when there is none. For writers that must not
    // cross a mount either.
    [[nodiscard]] std::optional<std::string> mounted_folder() const;

    // From now on, notes what this writer changes for `flush`: the files it creates or writes
    // with Flush::Later, and the folders whose entries it makes, removes or moves. A writer that
    // is never flushed notes nothing.
    void keep_changes_for_flush();
    // Puts on disk what this writer noted since its last flush, and only that (never what other
    // programs left unwritten on the same file system). Fails with the system's text.
    [[nodiscard]] Status flush();

    static constexpr const char* k_moved_text = "folder moved or replaced while it was written";
    // What `enter` and `enter_existing` answer for a link met where a folder is entered:
    // "<folder so far>: " + k_link_text.
    static constexpr const char* k_link_text = k_folder_link_text;

  private:
    using Identity = FileIdentity;
    struct Level {
        std::string name;
        Identity identity;
        int handle = -1;    // open for the first k_open_levels levels and the deepest
        bool mount = false; // the root of a mount, or on another file system than the root
    };

    TreeWriter(int root, int root_parent, std::string root_name, std::string root_path,
               Identity root_identity)
        : m_root(root), m_root_parent(root_parent), m_root_name(std::move(root_name)),
          m_root_path(std::move(root_path)), m_root_identity(root_identity) {}
    enum class Missing { Create, Stop };
    Result<bool> enter_folders(const std::filesystem::path& folder, Missing missing);
    Status check_root() const;
    // Fails, naming the folder, when a folder of the current path is a mount (or on another
    // file system than the root): nothing is removed there.
    Status check_removable() const;
    int current_handle() const;
    std::string path_to(std::size_t depth) const;
    void close_levels_from(std::size_t depth);
    // The path below the root of the entry `name` of the current folder.
    std::string child_path(const std::string& name) const;
    // Forgets the folder `path` and every folder entered below it: removed or moved, what is made
    // there later is a new folder, not one moved away.
    void forget_entered(const std::string& path);

    int m_root = -1;
    int m_root_parent = -1; // the folder holding the root, when its path names one
    std::string m_root_name, m_root_path;
    Identity m_root_identity;
    std::vector<Level> m_levels;                         // the current folder's path below the root
    std::unordered_map<std::string, Identity> m_entered; // every folder entered, by its path
    Status note_folder_change(int folder);
    bool m_noting = false;
    WrittenFiles m_written; // what the next flush puts on disk
};

} // namespace quillora
