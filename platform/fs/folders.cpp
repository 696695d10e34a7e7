/*
 * Makes folders and walks their entries through a directory stream, turning system errors into
 * failed results. A FolderReader from open or adopt owns its stream until the destructor closes
 * it.
 */
#include "platform/fs/folders.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quillora {

Status create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return failure(os_error_text(error));
    return {};
}

Result<FolderReader> FolderReader::open(const std::filesystem::path& folder) {
    DIR* handle = ::opendir(folder.c_str());
    if (!handle)
        return failure(os_error_text(errno));
    return FolderReader(handle);
}

Result<FolderReader> FolderReader::adopt(int fd) {
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
        // close may change errno, so the cause is saved first. A failed fdopendir leaves the
        // descriptor open; after success it belongs to the stream.
        int error_number = errno;
        ::close(fd);
        return failure(os_error_text(error_number));
    }
    return FolderReader(handle);
}

FolderReader::~FolderReader() {
    if (m_folder)
        ::closedir(m_folder);
}

Result<const dirent*> FolderReader::next() {
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        const dirent* entry = ::readdir(m_folder);
        if (!entry) {
            if (errno != 0)
                return failure(os_error_text(errno));
            return nullptr;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return entry;
    }
}

} // namespace quillora
