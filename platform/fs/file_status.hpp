#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

namespace quillora {

// What a folder entry is in itself: a link is a link, never what it points to. `Other` covers
// named pipes, devices and sockets.
enum class EntryType { File, Folder, Link, Other };

// Whether a query or an open goes through a symbolic link in the last component of the path.
enum class Links { Follow, NoFollow };

// What names one file (or folder) whatever its path: two entries with the same pair are one file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// One file's metadata. `device` and `inode` name the file itself: two paths with the same pair are
// one file. Size and last-write time change with every rewrite, so (device, inode, size, modified)
// together identify one version of a file, which is what caches key on.
struct FileInfo {
    EntryType type = EntryType::Other;
    std::uint64_t size = 0;
    timespec modified{};
    timespec accessed{};
    timespec changed{};            // when the metadata last changed (any rewrite changes it too)
    std::uint32_t permissions = 0; // the permission bits, 07777 at most
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t link_count = 1; // the names the file has (more than one: hard links elsewhere)

    bool same_file(const FileInfo& other) const {
        return device == other.device && inode == other.inode;
    }
    FileIdentity identity() const { return FileIdentity{device, inode}; }
};

// The metadata of `path` (of the link itself with Links::NoFollow). Fails with the system's text,
// also for a dangling link followed.
[[nodiscard]] Result<FileInfo> file_info(const std::filesystem::path& path, Links links);

// Like file_info, but a path that does not exist is "nothing" rather than a failure. A folder on
// the way that is not a folder is still a failure ("Not a directory").
[[nodiscard]] Result<std::optional<FileInfo>>
file_info_if_present(const std::filesystem::path& path, Links links);

// When the file was created, following links; nothing when the file system does not record it or
// the query fails.
std::optional<timespec> creation_time(const std::filesystem::path& path);

// The canonical form of an existing path: every link on the way resolved, "." and ".." and
// repeated separators gone (realpath). Fails with the system's text, e.g. for a missing path.
[[nodiscard]] Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether the entry itself (not what it points to) is a symbolic link. A failed query is false.
bool is_symlink_entry(const std::filesystem::path& path);

// Whether the path can be queried following links (it exists and every link on the way resolves).
bool exists_following_links(const std::filesystem::path& path);

// Whether anything (a link included, not followed) exists at the path. A failed query is false.
bool entry_exists(const std::filesystem::path& path);

// Whether the path is a folder, following links. A failed query is false.
bool is_directory_following_links(const std::filesystem::path& path);

// Whether the path is a regular file, following links. A failed query is false.
bool is_file_following_links(const std::filesystem::path& path);

} // namespace quillora
