#include "platform/fs/remove_tree.hpp"

#include "platform/fs/folders.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

// Empties the folder open as `fd` (which this call owns).
Status empty_folder(int fd) {
    auto folder = TRY(FolderReader::adopt(fd));
    for (;;) {
        const dirent* entry = TRY(folder.next());
        if (!entry)
            return {};
        const char* name = entry->d_name;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(folder.fd(), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(os_error_text(errno));
            is_folder = S_ISDIR(status.st_mode);
        }
        if (is_folder) {
            int child =
                ::openat(folder.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                return failure(os_error_text(errno));
            TRY(empty_folder(child));
            if (::unlinkat(folder.fd(), name, AT_REMOVEDIR) != 0)
                return failure(os_error_text(errno));
        } else if (::unlinkat(folder.fd(), name, 0) != 0) {
            return failure(os_error_text(errno));
        }
    }
}

} // namespace

Status remove_tree(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            if (::unlink(folder.c_str()) != 0)
                return failure(os_error_text(errno));
            return {};
        }
        return failure(os_error_text(errno));
    }
    TRY(empty_folder(fd));
    if (::rmdir(folder.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace quillora
