#pragma once

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

// What an opening of a folder that never follows a link answers for a link standing at the
// folder's name, after the link's path: "<path>: " + k_folder_link_text.
inline constexpr const char* k_folder_link_text = "a symbolic link; it is not followed";

// Installs a hook that an opening of a folder without following a link calls with the entry's
// name when its first attempt found no folder there, before it looks at what stands there now
// (tests only; null removes it).
void set_folder_open_hook(std::function<void(const std::string& name)> hook);

// Installs a hook that Folder::next calls with each entry's name once its type is known, just
// before the entry is given, so that a test can change what stands there between a listing and
// what its caller does next (tests only; null removes it).
void set_folder_entry_hook(std::function<void(const std::string& name)> hook);

// One entry of a folder as listed: its name and what it is in itself (a link is a link).
struct FolderEntry {
    const char* name = nullptr; // valid until the next call of Folder::next
    EntryType type = EntryType::Other;
    std::string_view name_view() const { return name; }
};

// `text` with each path of an open handle in it ("/proc/self/fd/<n>", as Folder::handle_path
// gives it, and what follows) naming the folder by the path at which it is found now, so that a
// message built from a handle's path (a library's, a child's) names the user's folder. A handle
// that is no longer open, or whose folder has no path any more, is left as it stands. Any thread;
// call it while the handles it names are still open.
[[nodiscard]] std::string name_held_folders(std::string text);

// Whether a rename may replace what already stands at the new name.
enum class Replace { Existing, Never };

// An open folder: lists its entries with their own type, never following a link, and reaches its
// children relative to itself, so that a folder renamed or replaced while it is read is never
// confused with another. Children are opened without following a link in their name. Move-only.
// Listing (next) is for one thread at a time; the const members reach the folder through its
// handle alone and may run on several threads at once, also beside a listing, while the object
// is neither moved nor destroyed.
class Folder {
  public:
    // Opens the folder at `path`. With Links::NoFollow a link there fails with "<path>: " +
    // k_folder_link_text, anything else that is not a folder with "Not a directory (os error
    // 20)".
    [[nodiscard]] static Result<Folder> open(const std::filesystem::path& path,
                                             Links links = Links::Follow);

    // The folder open at the system's handle `handle`, opened again with a descriptor of its own
    // (the handle stays the caller's); for platform/ code only. Fails with the system's text.
    [[nodiscard]] static Result<Folder> reopen(int handle);

    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    Folder(Folder&& other) noexcept
        : m_handle(std::exchange(other.m_handle, -1)),
          m_stream(std::exchange(other.m_stream, nullptr)) {}
    Folder& operator=(Folder&&) = delete;
    ~Folder();

    // The next entry, "." and ".." left out; nothing at the end; the system's text when reading
    // fails. A type the folder listing does not carry is looked up without following the link.
    [[nodiscard]] Result<std::optional<FolderEntry>> next();
    // The entries next has still to give, each name with its type, taken whole before any is
    // acted on; fails as next does.
    [[nodiscard]] Result<std::vector<std::pair<std::string, EntryType>>> rest();

    // The child folder `name`, never through a link; a link there fails with "<this folder's
    // path now>/<name>: " + k_folder_link_text, anything else that is not a folder with "Not a
    // directory (os error 20)".
    [[nodiscard]] Result<Folder> open_folder(const char* name) const;
    // The child folder `name`, or nothing when the entry is (now) a link or not a folder.
    [[nodiscard]] Result<std::optional<Folder>> open_folder_if_real(const char* name) const;
    // The child file `name`, opened as `options` say.
    [[nodiscard]] Result<File> open_file(const char* name, const OpenOptions& options) const;
    // The metadata of the child `name` itself (a link's own).
    [[nodiscard]] Result<FileInfo> info(const char* name) const;
    // Removes the child `name`: an (empty) folder when `type` is Folder, else the entry itself.
    [[nodiscard]] Status remove(const char* name, EntryType type) const;
    // Creates the child folder `name` (permissions 0777 narrowed by the umask). Gives false,
    // creating nothing, when anything already has that name (a link too); fails with the
    // system's text.
    [[nodiscard]] Result<bool> create_folder(const char* name) const;
    // Creates the symbolic link `name` holding `target` (taken as it is, never resolved here).
    // Gives false, creating nothing, when anything already has that name; fails with the
    // system's text.
    [[nodiscard]] Result<bool> create_link(const char* name, const std::string& target) const;
    // Renames the child `name` to `to_name` in the open folder `to` (this one or another on the
    // same file system) in one step. Both names are taken as entries of the two open folders,
    // wherever those folders are now, and a link in either name is never followed: a link is
    // moved as a link. With Replace::Never anything at the new name fails it with "File exists
    // (os error 17)"; with Replace::Existing a file (or an empty folder where a folder goes) is
    // replaced. Where the file system refuses the no-replace rename (NFS, 9p, many FUSE file
    // systems), Replace::Never moves by steps between the same two folders that still replace
    // nothing: a file through a hard link and the removal of its old name, a folder (or a file
    // where there are no hard links) by a plain rename once nothing was found at the new name.
    // Fails with the system's text.
    [[nodiscard]] Status rename(const char* name, const Folder& to, const char* to_name,
                                Replace replace) const;
    // Gives the regular file `name` the permission bits `bits` (of 07777) without opening it for
    // reading or writing, so a file its owner may neither read nor write works too, and never
    // through a link. False, changing nothing, when there is no such entry or it is (now) a link
    // or anything else but a regular file. Fails with the system's text.
    [[nodiscard]] Result<bool> set_file_permissions(const char* name, std::uint32_t bits) const;
    // What names this folder itself, wherever it is now.
    [[nodiscard]] Result<FileIdentity> identity() const;
    // Whether this folder is the root of a mount (a bind mount of a folder of the same file
    // system too), where the system tells; false where it does not. Fails with the system's text.
    [[nodiscard]] Result<bool> is_mount_root() const;
    // The metadata of this folder itself (its last-write time changes with every entry made,
    // removed or renamed in it).
    [[nodiscard]] Result<FileInfo> own_info() const;
    // The path at which this folder is found now (it may have been moved since it was opened);
    // fails with the system's text when it has no path any more.
    [[nodiscard]] Result<std::filesystem::path> location() const;

    // A path that names this very folder wherever it is now, for as long as it stays open (the
    // system's per-process name of the open handle), for a library that takes only paths: what
    // it creates below that path lands in this folder even if the folder's own path names
    // another one by then.
    [[nodiscard]] std::filesystem::path handle_path() const;

    // The system's handle, for platform/ code only.
    int native_handle() const { return m_handle; }

  private:
    Folder(int handle, void* stream) : m_handle(handle), m_stream(stream) {}
    int m_handle = -1;
    void* m_stream = nullptr; // the system's listing stream over m_handle
};

} // namespace quillora
