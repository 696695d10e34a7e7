#include "platform/fs/remove_tree.hpp"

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
    DIR* folder = ::fdopendir(fd);
    if (!folder) {
        int error_number = errno;
        ::close(fd);
        return failure(os_error_text(error_number));
    }
    struct Closer {
        DIR* folder;
        ~Closer() { ::closedir(folder); }
    } closer{folder};
    for (;;) {
        errno = 0;
        auto* entry = ::readdir(folder);
        if (!entry) {
            if (errno != 0)
                return failure(os_error_text(errno));
            return {};
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        bool is_folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::fstatat(::dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(os_error_text(errno));
            is_folder = S_ISDIR(status.st_mode);
        }
        if (is_folder) {
            int child =
                ::openat(::dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                return failure(os_error_text(errno));
            TRY(empty_folder(child));
            if (::unlinkat(::dirfd(folder), name, AT_REMOVEDIR) != 0)
                return failure(os_error_text(errno));
        } else if (::unlinkat(::dirfd(folder), name, 0) != 0) {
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
