/*
 * Implements the open file on Linux descriptors, along with opening by path and copying between
 * two files. open_flags turns the options into system flags, open_file wraps the resulting
 * descriptor in a File, and the File closes it when destroyed. Reads and writes share the
 * descriptor's current position, except read_at, which leaves it alone. copy_file_data relies on
 * that position to pass from one copying method to the next without losing its place.
 */
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

// Each option adds its own flags: Write with CreateOrTruncate and NoFollow gives O_WRONLY,
// O_CREAT, O_TRUNC and O_NOFOLLOW on top of the two set for every file.
int open_flags(const OpenOptions& options) {
    // A name that turns out to be a terminal never becomes the process's controlling one.
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (options.access) {
    case Access::Read:
        flags |= O_RDONLY;
        break;
    case Access::Write:
        flags |= O_WRONLY;
        break;
    case Access::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    switch (options.creation) {
    case Creation::OpenExisting:
        break;
    case Creation::CreateOrOpen:
        flags |= O_CREAT;
        break;
    case Creation::CreateOrTruncate:
        flags |= O_CREAT | O_TRUNC;
        break;
    case Creation::CreateNew:
        flags |= O_CREAT | O_EXCL;
        break;
    }
    if (options.links == Links::NoFollow)
        flags |= O_NOFOLLOW;
    if (options.blocking == Blocking::NoWait)
        flags |= O_NONBLOCK;
    return flags;
}

Result<File> open_file(const std::filesystem::path& path, const OpenOptions& options) {
    // The system looks at the permissions only when the call creates the file; an existing file
    // keeps its own.
    int handle =
        ::open(path.c_str(), open_flags(options), static_cast<mode_t>(options.permissions));
    if (handle < 0)
        return failure(os_error_text(errno));
    return File(handle);
}

File& File::operator=(File&& other) noexcept {
    // Assigning a file to itself must do nothing: without the test its handle would be closed and
    // then kept as if still open.
    if (this != &other) {
        if (m_handle >= 0)
            ::close(m_handle);
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

File::~File() {
    if (m_handle >= 0)
        ::close(m_handle);
}

Result<std::size_t> File::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t count = ::read(m_handle, buffer.data(), buffer.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return std::size_t{0}; // a pipe with nothing buffered
        return failure(os_error_text(errno));
    }
}

// Goes on after short reads until the buffer is full or the end is reached. Asking for 100 bytes
// at offset 50 of a 120-byte file reads 70, then gets 0 at offset 120 and returns 70.
Result<std::size_t> File::read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t count = ::pread(m_handle, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
        if (count == 0)
            break;
        if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (errno != EINTR)
            return failure(os_error_text(errno));
    }
    return done;
}

Status File::read_to_end(std::string& out) {
    struct stat status;
    std::size_t used = out.size();
    if (::fstat(m_handle, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        out.resize(used + static_cast<std::size_t>(status.st_size) + 1);
    else
        out.resize(used + 65536);
    for (;;) {
        // A read into an empty span would return 0 and be taken for the end, so there must be room
        // before each read.
        if (used == out.size())
            out.resize(out.size() * 2);
        auto count = read_some(
            std::span(reinterpret_cast<std::uint8_t*>(out.data()) + used, out.size() - used));
        if (!count) {
            // What was read before the failure stays in `out`; only the unused room is cut off.
            out.resize(used);
            return failure(count.error());
        }
        if (*count == 0)
            break;
        used += *count;
    }
    out.resize(used);
    return {};
}

Status File::write_all(std::span<const std::uint8_t> bytes) {
    // The qualified name picks the free function that takes a descriptor, as the plain name would
    // find only the members.
    return quillora::write_all(m_handle, bytes);
}

Status File::write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<FileInfo> File::info() const {
    struct stat status;
    if (::fstat(m_handle, &status) != 0)
        return failure(os_error_text(errno));
    return file_info_from(status);
}

Status File::set_times(const timespec& accessed, const timespec& modified) {
    // futimens expects the access time first and the modification time second.
    timespec times[2] = {accessed, modified};
    if (::futimens(m_handle, times) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status File::set_permissions(std::uint32_t bits) {
    if (::fchmod(m_handle, static_cast<mode_t>(bits & 07777)) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status File::sync() {
    if (::fsync(m_handle) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status File::close() {
    // The handle is given up even when closing fails, because Linux frees the descriptor
    // regardless and a second close could hit another file. Closing an already closed File
    // succeeds.
    int handle = std::exchange(m_handle, -1);
    if (handle >= 0 && ::close(handle) != 0)
        return failure(os_error_text(errno));
    return {};
}

Result<File> open_regular_file(const std::filesystem::path& path, Links links) {
    auto file = TRY(open_file(
        path, OpenOptions{Access::Read, Creation::OpenExisting, links, Blocking::NoWait}));
    auto info = TRY(file.info());
    // Opening a folder for reading succeeds on Linux, so its error has to be made here.
    if (info.type == EntryType::Folder)
        return failure(os_error_text(EISDIR));
    if (info.type != EntryType::File)
        return failure(name_held_folders(path.string() + " is not a regular file"));
    // Reads wait for data again: a regular file never blocks, and a slow disk is no error.
    int flags = ::fcntl(file.native_handle(), F_GETFL);
    // Only the waiting flag is cleared and the other status flags are kept. If the flags cannot be
    // read, the file is returned as it was opened.
    if (flags >= 0)
        ::fcntl(file.native_handle(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

namespace {

// sendfile from the current position of `from`; false when the kernel cannot do it for these two.
Result<bool> send_rest(int from, int to, std::uint64_t& left) {
    while (left > 0) {
        // The null offset makes sendfile read from the current position of `from` and move it.
        // Together with `left`, which the caller shares, this lets another method carry on where
        // this one stops.
        ssize_t sent = ::sendfile(to, from, nullptr, static_cast<std::size_t>(left));
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EINVAL || errno == ENOSYS)
                return false;
            return failure(os_error_text(errno));
        }
        if (sent == 0)
            break; // the source shrank meanwhile
        left -= static_cast<std::uint64_t>(sent);
    }
    return true;
}

} // namespace

// Tries copy_file_range, then sendfile, then a plain read and write loop, each taking over at the
// positions and the `left` the one before it reached. If 10 MB are wanted and the first method
// refuses after 4, the second starts at the fifth with 6 left.
Status copy_file_data(File& from, File& to, std::uint64_t size) {
    int in = from.native_handle();
    int out = to.native_handle();
    std::uint64_t left = size;
    bool in_kernel = true;
    while (in_kernel && left > 0) {
        ssize_t copied =
            ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (copied < 0) {
            if (errno == EINTR)
                continue;
            // These errors mean that this call does not work for this pair of files, for example
            // EXDEV across two file systems, so a slower method is tried. Others, such as a full
            // disk, would stop that one too and are returned.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EPERM || errno == ETXTBSY) {
                in_kernel = false;
                break;
            }
            return failure(os_error_text(errno));
        }
        if (copied == 0)
            return {}; // the source shrank meanwhile
        left -= static_cast<std::uint64_t>(copied);
    }
    if (left == 0)
        return {};
    // True also covers a source that ended early with `left` above zero, when the loop below would
    // find nothing more to read.
    if (TRY(send_rest(in, out, left)))
        return {};
    std::uint8_t buffer[65536];
    while (left > 0) {
        auto count = TRY(from.read_some(buffer));
        if (count == 0)
            break;
        TRY(to.write_all(std::span<const std::uint8_t>(buffer, count)));
        left -= std::min<std::uint64_t>(left, count);
    }
    return {};
}

} // namespace quillora
