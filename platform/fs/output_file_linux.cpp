#include "platform/fs/output_file.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quillora {

namespace {

Result<int> open_for_writing(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failure(os_error_text(errno));
    return fd;
}

} // namespace

Result<OutputFile> OutputFile::create_private(const std::filesystem::path& path) {
    return OutputFile(TRY(open_for_writing(path, O_EXCL, 0600)));
}

Result<OutputFile> OutputFile::create_or_truncate(const std::filesystem::path& path) {
    return OutputFile(TRY(open_for_writing(path, O_TRUNC, 0666)));
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (m_fd < 0)
        return failure(os_error_text(EBADF));
    return write_all(m_fd, bytes);
}

Status OutputFile::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status OutputFile::close() {
    if (m_fd < 0)
        return {};
    int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && errno != EINTR)
        return failure(os_error_text(errno));
    return {};
}

Result<bool> create_folder_exclusive(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return failure(os_error_text(errno));
}

namespace {

// Reads the open file whole when it is a regular file of at most `max_bytes`; closes it.
Result<Bytes> read_open_regular_file(int fd, std::uint64_t max_bytes) {
    struct stat status;
    auto refuse = [&](std::string cause) {
        ::close(fd);
        return failure(std::move(cause));
    };
    if (::fstat(fd, &status) != 0)
        return refuse(os_error_text(errno));
    if (S_ISDIR(status.st_mode))
        return refuse(os_error_text(EISDIR));
    if (!S_ISREG(status.st_mode))
        return refuse("not a regular file");
    if (static_cast<std::uint64_t>(status.st_size) > max_bytes)
        return refuse("file too large");
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return refuse(os_error_text(errno));
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

} // namespace

Result<Bytes> read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failure(os_error_text(errno));
    return read_open_regular_file(fd, max_bytes);
}

Result<Bytes> read_regular_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failure(os_error_text(errno));
    return read_open_regular_file(fd, std::numeric_limits<std::uint64_t>::max());
}

Status remove_file_entry(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

Result<std::uint64_t> available_space(const std::filesystem::path& path) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0)
        return failure(os_error_text(errno));
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

} // namespace quillora
