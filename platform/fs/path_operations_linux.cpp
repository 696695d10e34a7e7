#include "platform/fs/path_operations.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status remove_empty_folder(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status create_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace quillora
