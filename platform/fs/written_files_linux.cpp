/*
 * Keeps its own descriptors for files and their folders until one fsync pass over both lists.
 * Noting a file first makes room, then records the folder, then the file, so a flush forced by a
 * full list comes before the new entries and cannot drop the folder just recorded. Destruction
 * closes what is still held without syncing it.
 */
#include "platform/fs/written_files.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

WrittenFiles::~WrittenFiles() {
    for (int file : m_files)
        ::close(file);
    for (const auto& folder : m_folders)
        ::close(folder.handle);
}

Status WrittenFiles::hold_folder(int folder) {
    struct stat status;
    if (::fstat(folder, &status) != 0)
        return failure(os_error_text(errno));
    // Device and inode together identify a folder, so notes through different descriptors of one
    // folder share one entry.
    for (const auto& held : m_folders)
        if (held.device == status.st_dev && held.inode == status.st_ino)
            return {};
    int handle = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (handle < 0)
        return failure(os_error_text(errno));
    m_folders.push_back(HeldFolder{handle, status.st_dev, status.st_ino});
    return {};
}

Status WrittenFiles::make_room() {
    if (m_files.size() >= k_held || m_folders.size() >= k_held)
        return flush();
    return {};
}

void WrittenFiles::hold_file(int file) {
    m_files.push_back(file);
    // Starts the write-back without waiting for it: the files written meanwhile go out together.
    (void)::sync_file_range(file, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status WrittenFiles::note_folder(int folder) {
    TRY(make_room());
    return hold_folder(folder);
}

Status WrittenFiles::note(int folder, const char* name) {
    TRY(make_room());
    TRY(hold_folder(folder));
    // Without O_NONBLOCK, opening a named pipe that has no writer would wait here.
    int file = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file < 0)
        return errno == ENOENT || errno == ELOOP ? Status{} : failure(os_error_text(errno));
    hold_file(file);
    return {};
}

Status WrittenFiles::note_open(int folder, int file) {
    TRY(make_room());
    TRY(hold_folder(folder));
    int held = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return failure(os_error_text(errno));
    m_files.push_back(held);
    return {};
}

Status WrittenFiles::flush() {
    int error_number = 0;
    for (int file : m_files) {
        // A failed fsync does not stop the loop: the remaining descriptors are still synced and
        // closed, and the first errno is kept. Both lists end up empty even then, so a later flush
        // does not retry them.
        if (::fsync(file) != 0 && error_number == 0)
            error_number = errno;
        ::close(file);
    }
    m_files.clear();
    for (const auto& folder : m_folders) {
        if (::fsync(folder.handle) != 0 && error_number == 0)
            error_number = errno;
        ::close(folder.handle);
    }
    m_folders.clear();
    if (error_number != 0)
        return failure(os_error_text(error_number));
    return {};
}

} // namespace quillora
