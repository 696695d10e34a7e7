#include "platform/fs/no_replace_rename.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

// Whether renameat2 failed only because the file system does not know the no-replace flag.
bool flag_refused(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// Whether linkat failed only because the file system (or its policy) gives no hard link here.
bool hard_link_refused(int error_number) {
    return error_number == EPERM || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == EMLINK;
}

// 0, or the error number of the step that failed.
int look_then_rename(int from_folder, const char* name, int to_folder, const char* to_name) {
    struct stat there;
    if (::fstatat(to_folder, to_name, &there, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::renameat(from_folder, name, to_folder, to_name) == 0 ? 0 : errno;
}

int link_then_unlink(int from_folder, const char* name, int to_folder, const char* to_name) {
    // Flags 0: a link at `name` is linked as itself, never followed.
    if (::linkat(from_folder, name, to_folder, to_name, 0) != 0)
        return errno;
    if (::unlinkat(from_folder, name, 0) == 0)
        return 0;
    int error_number = errno;
    (void)::unlinkat(to_folder, to_name, 0);
    return error_number;
}

} // namespace

Status rename_no_replace_by_steps(int from_folder, const char* name, int to_folder,
                                  const char* to_name, HardLinks hard_links) {
    struct stat status;
    if (::fstatat(from_folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(os_error_text(errno));
    if (!S_ISDIR(status.st_mode) && hard_links == HardLinks::Use) {
        int linked = link_then_unlink(from_folder, name, to_folder, to_name);
        if (linked == 0)
            return {};
        if (!hard_link_refused(linked))
            return failure(os_error_text(linked));
    }
    if (int renamed = look_then_rename(from_folder, name, to_folder, to_name); renamed != 0)
        return failure(os_error_text(renamed));
    return {};
}

Status rename_no_replace_at(int from_folder, const char* name, int to_folder, const char* to_name) {
    if (::renameat2(from_folder, name, to_folder, to_name, RENAME_NOREPLACE) == 0)
        return {};
    int error_number = errno;
    if (!flag_refused(error_number))
        return failure(os_error_text(error_number));
    return rename_no_replace_by_steps(from_folder, name, to_folder, to_name);
}

} // namespace quillora
