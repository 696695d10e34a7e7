/*
 * Reads whole files, link targets and file tails, and writes bytes to descriptors and paths. The
 * whole-file readers open without waiting, check the open descriptor with readable_file_status and
 * read from that same descriptor, so the check holds for the file actually read even if the name
 * changes meanwhile. Their read loops and write_all go on after an interrupting signal.
 * replace_file_contents fills a temporary file and renames it over the target, while
 * write_file_contents empties and refills the file in place.
 */
#include "platform/fs/file_io.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

// Owns one descriptor and closes it on every way out of a scope, early returns included. A
// negative number, as a failed open gives, is held but not closed.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Gives up ownership: the caller must close the returned number, and the destructor then finds
    // -1 and does nothing.
    int release() { return std::exchange(m_fd, -1); }

  private:
    int m_fd;
};

// The metadata of a file about to be read whole. A device reads without end and a pipe or socket
// holds whatever a writer put there, not a file's content: only regular files are read (a folder
// fails at its first read with the system's text).
Result<struct stat> readable_file_status(int fd, const std::filesystem::path& path) {
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return failure(os_error_text(errno));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return failure(name_held_folders(path.string() + " is not a regular file"));
    return status;
}

// Reads up to `size` bytes into `data`, again when interrupted; 0 at the end of the file.
Result<std::size_t> read_retrying(int fd, std::uint8_t* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return failure(os_error_text(errno));
    }
}

// Reads the file open as `fd`, whose metadata `status` readable_file_status gave, to its end.
Result<Bytes> read_file_to_end(int fd, const struct stat& status) {
    // A folder, or a regular file that reports size 0 as those under /proc do, skips the sized
    // read and goes straight to the loop below. For a folder the first read there fails.
    Bytes bytes;
    // A regular file is read straight into its place; a file that grew meanwhile goes on below.
    if (S_ISREG(status.st_mode) && status.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            auto n = TRY(read_retrying(fd, bytes.data() + filled, bytes.size() - filled));
            if (n == 0)
                break;
            filled += n;
        }
        // The end came before the reported size, so the file shrank: the unread zero bytes are cut
        // off. If 100 bytes were reported and 60 came, 60 are returned.
        if (filled < bytes.size()) {
            bytes.resize(filled);
            return bytes;
        }
    }
    std::uint8_t buffer[65536];
    // After a full sized read this loop usually meets the end at once; otherwise it adds whatever
    // the file gained since its size was taken.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(os_error_text(errno));
        }
        if (n == 0)
            return bytes;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

} // namespace

// `path` serves only the failure text. The bytes come from `fd`, from its current position on, and
// the caller still has to close it.
Result<Bytes> read_whole_file(int fd, const std::filesystem::path& path) {
    auto status = TRY(readable_file_status(fd, path));
    return read_file_to_end(fd, status);
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    // Each round starts after the bytes already accepted: if 10 are given and 4 are taken, the
    // next write offers the 6 from index 4. Empty input makes no system call and succeeds.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(os_error_text(errno));
        }
        // Without this a write that keeps returning 0 would loop forever.
        if (n == 0)
            return failure("the system accepted no bytes");
        written += static_cast<std::size_t>(n);
    }
    return {};
}

Result<Bytes> read_file_no_follow(const std::filesystem::path& path) {
    FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return failure(os_error_text(errno));
    return read_whole_file(fd.get(), path);
}

Status
read_file_no_follow_in_pieces(const std::filesystem::path& path,
                              const std::function<void(std::span<const std::uint8_t>)>& take) {
    FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return failure(os_error_text(errno));
    // Checked before the first call of `take`, so a refused file hands over nothing. A read that
    // fails later can still follow pieces already taken.
    TRY(readable_file_status(fd.get(), path));
    std::uint8_t buffer[65536];
    for (;;) {
        auto n = TRY(read_retrying(fd.get(), buffer, sizeof buffer));
        if (n == 0)
            return {};
        take({buffer, n});
    }
}

Result<std::optional<Bytes>> read_link_in(const Folder& folder, const char* name) {
    Bytes target(256);
    for (;;) {
        ssize_t n = ::readlinkat(folder.native_handle(), name,
                                 reinterpret_cast<char*>(target.data()), target.size());
        // EINVAL is how readlinkat reports an entry that is not a link.
        if (n < 0 && (errno == ENOENT || errno == EINVAL || errno == ENOTDIR))
            return std::optional<Bytes>();
        if (n < 0)
            return failure(os_error_text(errno));
        // readlinkat cuts a long target without an error, so a completely filled buffer may hold
        // only part of it. A 300-byte target fills 256, the buffer doubles to 512, and the second
        // call returns 300, which is less than 512 and so complete. A target of exactly 256 bytes
        // also takes a second round.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return std::optional<Bytes>(std::move(target));
        }
        target.resize(target.size() * 2);
    }
}

Result<Bytes> read_file_in(const Folder& folder, const char* name,
                           const std::filesystem::path& shown) {
    FileDescriptor fd(::openat(folder.native_handle(), name,
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return failure(os_error_text(errno));
    return read_whole_file(fd.get(), shown);
}

Result<std::optional<Bytes>> read_file_in_if(const Folder& folder, const char* name,
                                             const std::filesystem::path& shown,
                                             const std::function<bool(std::uint64_t)>& admit) {
    FileDescriptor fd(::openat(folder.native_handle(), name,
                               O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return failure(os_error_text(errno));
    auto status = TRY(readable_file_status(fd.get(), shown));
    // A folder skips `admit` and fails in the read below, so it is reported as an error and not as
    // a file that was turned down.
    if (S_ISREG(status.st_mode) &&
        !admit(static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0))))
        return std::optional<Bytes>();
    return std::optional<Bytes>(TRY(read_file_to_end(fd.get(), status)));
}

Status append_file_json_byte_array(std::string& out, const std::filesystem::path& path,
                                   std::size_t room_after) {
    FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return failure(os_error_text(errno));
    auto status = TRY(readable_file_status(fd.get(), path));
    std::size_t longest = json_byte_array_text_bound(std::max<off_t>(status.st_size, 0));
    std::size_t start = out.size();
    // Reserving may move the text, so the pointer into the spare room is taken only afterwards.
    out.reserve(start + longest + room_after);
    prepare_fresh_buffer(out.data() + start, longest);
    Bytes piece(std::size_t{256} << 10);
    bool first = true;
    for (;;) {
        auto n = TRY(read_retrying(fd.get(), piece.data(), piece.size()));
        if (n == 0)
            break;
        std::span part(piece.data(), n);
        if (first) {
            append_json_byte_array(out, part);
            first = false;
            continue;
        }
        // The piece continues the array: its opening bracket becomes the comma after the last
        // number so far, in place of the closing one.
        out.pop_back();
        // With "[1,2]" in `out` and a next piece holding 3, the pop leaves "[1,2", `joint` is 4,
        // the append gives "[1,2[3]", and writing the comma at index 4 makes "[1,2,3]".
        std::size_t joint = out.size();
        append_json_byte_array(out, part);
        out[joint] = ',';
    }
    // No piece was read, so the file was empty; the caller still gets an array, with no numbers in
    // it.
    if (first)
        append_json_byte_array(out, {});
    return {};
}

std::size_t json_byte_array_text_bound(std::uint64_t file_size) {
    // Three bytes of 255 give "[255,255,255]", 13 characters, against a bound of 4 * 3 + 5 = 17.
    return 4 * static_cast<std::size_t>(file_size) + 5;
}

Result<OptionalRead> read_file_if_present(const std::filesystem::path& path) {
    FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        // ENOTDIR means that something on the way is not a folder, so the file cannot exist
        // either. A link at the path itself fails with ELOOP, even a dangling one, and is reported
        // as a failure.
        if (errno == ENOENT || errno == ENOTDIR)
            return OptionalRead{};
        return failure(os_error_text(errno));
    }
    auto bytes = TRY(read_whole_file(fd.get(), path));
    return OptionalRead{std::move(bytes)};
}

Status replace_file_contents(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes) {
    struct stat existing;
    // lstat looks at the name itself: when the target is a link, no mode or owner is carried over,
    // and the rename at the end replaces the link and not the file it points to.
    bool has_existing = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    auto temporary = atomic_temporary_path(target);
    mode_t mode = has_existing ? (existing.st_mode & 07777) : 0666;
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0)
        return failure(os_error_text(errno));
    // `held` lives until the function returns, so what it owns is closed only after the rename or
    // the cleanup.
    FileDescriptor held(hold_atomic_temporary(fd.get()));
    // Callers build the message from errno before this runs, since close and unlink may overwrite
    // errno. Releasing the descriptor first keeps the destructor from closing it again.
    auto abandon = [&](std::string message) {
        ::close(fd.release());
        ::unlink(temporary.c_str());
        return failure(std::move(message));
    };
    if (has_existing) {
        // The umask narrowed the mode at creation; give back exactly the old bits and owner.
        if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
            // Not permitted for an ordinary user on a file owned by someone else; keep ours.
        }
        // The mode comes after the owner because changing the owner can clear the set-user-ID and
        // set-group-ID bits. An old mode of 0666 created under umask 022 starts as 0644 and
        // becomes 0666 again here.
        if (::fchmod(fd.get(), mode) != 0)
            return abandon(os_error_text(errno));
    }
    if (auto written = write_all(fd.get(), bytes); !written)
        return abandon(written.error());
    // The content must be on the disk before the rename; otherwise a crash could leave the
    // target's name on a file whose data never arrived.
    if (::fsync(fd.get()) != 0)
        return abandon(os_error_text(errno));
    if (::close(fd.release()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        return failure(os_error_text(error_number));
    }
    // The rename swaps the name in one step, so a reader opening the target finds either the old
    // content or the new, never a part.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error_number = errno;
        ::unlink(temporary.c_str());
        return failure(os_error_text(error_number));
    }
    return {};
}

Status write_file_contents(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto file = TRY(open_file(path, OpenOptions{Access::Write, Creation::CreateOrTruncate,
                                                Links::NoFollow, Blocking::Wait, 0644}));
    TRY(file.write_all(bytes));
    // Closed explicitly so that a late write error reaches the caller; the destructor would drop
    // it.
    return file.close();
}

std::optional<std::vector<std::uint8_t>> read_regular_file_tail(const std::filesystem::path& path,
                                                                std::size_t count,
                                                                std::uint64_t least_size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::vector<std::uint8_t> tail(count);
    // The order of these tests matters. The size must be at least `count` before the offset is
    // computed, or it would be negative. With `count` 4 and `least_size` 10, a 12-byte file is
    // read from offset 8, while a 9-byte file gives nothing.
    bool read =
        ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) >= std::max<std::uint64_t>(least_size, count) &&
        ::pread(fd, tail.data(), count, status.st_size - static_cast<off_t>(count)) ==
            static_cast<ssize_t>(count);
    ::close(fd);
    if (!read)
        return std::nullopt;
    return tail;
}

} // namespace quillora
