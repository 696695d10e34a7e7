#include "platform/fs/flush_batch.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/runtime/run_spread.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace quillora {

namespace {

// So many files noted are flushed on several threads: the waits of one file system's flushes
// overlap (its journal commits them together), where one thread would wait for each in turn.
constexpr std::uint64_t k_files_worth_spreading = 4;

Status failed_at(const std::filesystem::path& path, int error_number) {
    return failure(path.string() + ": " + os_error_text(error_number));
}

// Waits until `path` (a file, or a folder with `folder`) and what it names are on disk.
Status flush_one(const std::filesystem::path& path, bool folder) {
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (folder)
        flags |= O_DIRECTORY;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return failed_at(path, errno);
    int result = ::fsync(fd);
    int error_number = errno;
    ::close(fd);
    if (result != 0)
        return failed_at(path, error_number);
    return {};
}

} // namespace

Status FlushBatch::note(const std::filesystem::path& path) {
    TRY(note_without_folder(path));
    note_folder(path.parent_path());
    return {};
}

Status FlushBatch::note_without_folder(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed_at(path, errno);
    // Starts the write-back without waiting for it: the files written meanwhile go out together,
    // and the flush then finds most of them written.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    std::lock_guard held(m_lock);
    m_files.push_back(path);
    return {};
}

void FlushBatch::note_folder(const std::filesystem::path& folder) {
    std::lock_guard held(m_lock);
    m_folders.insert(folder);
}

bool FlushBatch::empty() const {
    std::lock_guard held(m_lock);
    return m_files.empty() && m_folders.empty();
}

Status FlushBatch::flush(const Flushed& flushed) {
    std::vector<std::filesystem::path> files;
    std::set<std::filesystem::path> folders;
    {
        std::lock_guard held(m_lock);
        files = std::exchange(m_files, {});
        folders = std::exchange(m_folders, {});
    }
    TRY(run_spread(
        files.size(), [](std::size_t) -> std::uint64_t { return 1; },
        [&](std::size_t at) { return flush_one(files[at], false); }, k_files_worth_spreading));
    // Then the folders: each file is on disk under its name once its folder is.
    for (const auto& folder : folders)
        TRY(flush_one(folder, true));
    if (flushed) {
        for (const auto& file : files)
            flushed(file, FlushedEntry::File);
        for (const auto& folder : folders)
            flushed(folder, FlushedEntry::Folder);
    }
    return {};
}

} // namespace quillora
