/*
 * Sorts entries into links, folders and the rest, using the listing's d_type where it is known and
 * a stat call otherwise. Both functions share type_of for stat results.
 */
#include "platform/fs/entry_type.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace quillora {

namespace {

// Expects a status read without following links; otherwise S_ISLNK would never match.
EntryType type_of(const struct stat& status) {
    if (S_ISLNK(status.st_mode))
        return EntryType::Link;
    return S_ISDIR(status.st_mode) ? EntryType::Folder : EntryType::Other;
}

} // namespace

Result<EntryType> listed_entry_type(int folder_fd, const dirent& entry) {
    if (entry.d_type == DT_LNK)
        return EntryType::Link;
    if (entry.d_type == DT_DIR)
        return EntryType::Folder;
    // Some file systems leave the type as DT_UNKNOWN; only those entries cost an extra system
    // call.
    if (entry.d_type != DT_UNKNOWN)
        return EntryType::Other;
    struct stat status {};
    if (::fstatat(folder_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(os_error_text(errno));
    return type_of(status);
}

Result<EntryType> entry_type_no_follow(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return failure(os_error_text(errno));
    return type_of(status);
}

} // namespace quillora
