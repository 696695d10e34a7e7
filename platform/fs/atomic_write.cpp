/*
 * Replaces a file's content by writing a temporary beside the target and renaming it over, so that
 * opening the target finds the old content or the new, not a half-written mix. The overloads for
 * bytes and text pass through write_atomic_at into write_produced_at, which also serves streamed
 * content. The order there matters: create, lock, set the bits, write, flush, close, rename. A
 * failure reported after the temporary is created unlinks it and leaves the target as it was.
 */
#include "platform/fs/atomic_write.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

std::filesystem::path atomic_temporary_path(const std::filesystem::path& target) {
    // Appended piece by piece: `"." + text` makes GCC 12 at -O3 warn of overlapping copies
    // (-Wrestrict, a false positive).
    std::string extension = ".";
    extension += new_uuid_v4();
    extension += ".tmp";
    auto temporary = target;
    // "notes.json" becomes "notes.<uuid>.tmp"; staying in the target's folder keeps the later
    // rename within one folder.
    temporary.replace_extension(extension);
    return temporary;
}

Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    return write_file_atomic(target, bytes, Flush::Now);
}

Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         Flush flush) {
    return write_file_atomic(target, bytes, flush, FilePermissions{});
}

namespace {

// Closes the descriptor of hold_atomic_temporary when the write ends, however it ends.
struct HeldTemporary {
    int fd = -1;
    explicit HeldTemporary(int held) : fd(held) {}
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;
    ~HeldTemporary() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Returns the locked duplicate, which the caller must close, or -1 when duplicating or locking
// fails; write_produced_at then carries on without the lock.
int hold_atomic_temporary(int fd) {
    // A second descriptor of the same open file keeps the lock past the close of `fd`, whose
    // result reports the write's failures, until the rename is done.
    int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return -1;
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
        ::close(held);
        return -1;
    }
    return held;
}

Status write_produced_at(int folder, const std::filesystem::path& temporary,
                         const std::filesystem::path& target,
                         const std::function<Status(const ByteSink&)>& produce, Flush flush,
                         FilePermissions permissions) {
    bool exact = permissions.kind == FilePermissions::Kind::Exact;
    // Exact bits start private, so the content is never readable more widely than asked.
    int fd =
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 exact ? 0600 : permissions.bits);
    if (fd < 0)
        return failure(os_error_text(errno));
    HeldTemporary held(hold_atomic_temporary(fd));
    auto abandon = [&](int error_number) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return failure(os_error_text(error_number));
    };
    // The mode given to openat is cut by the umask, while fchmod is not: under umask 022, bits
    // 0664 would come out as 0644 from openat but stay 0664 here.
    if (exact && ::fchmod(fd, permissions.bits) != 0) {
        // Saved first, because close may change errno before abandon turns it into text.
        int error_number = errno;
        ::close(fd);
        return abandon(error_number);
    }
    // The sink borrows `fd`, so the producer must not keep it for use after returning.
    ByteSink sink = [fd](std::string_view piece) {
        return write_all(
            fd, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    };
    Status written;
    // An exception from the producer becomes a failure value, so it takes the same cleanup below
    // as a failure the producer returns.
    try {
        written = produce(sink);
    } catch (const std::exception& error) {
        written = failure(error.what());
    }
    if (!written) {
        ::close(fd);
        ::unlinkat(folder, temporary.c_str(), 0);
        return written;
    }
    // Flushing before the rename keeps a crash from leaving the target's name on content that
    // never reached the disk; Flush::Later gives that up.
    if (flush == Flush::Now && ::fsync(fd) != 0) {
        int error_number = errno;
        ::close(fd);
        return abandon(error_number);
    }
    // Close can report a delayed write error, so it is checked while the old target is still in
    // place.
    if (::close(fd) != 0)
        return abandon(errno);
    if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0)
        return abandon(errno);
    return {};
}

Status write_atomic_at(int folder, const std::filesystem::path& temporary,
                       const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                       Flush flush, FilePermissions permissions) {
    return write_produced_at(
        folder, temporary, target,
        [bytes](const ByteSink& sink) {
            return sink(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        },
        flush, permissions);
}

Status write_file_atomic_streamed(const std::filesystem::path& target,
                                  const std::function<Status(const ByteSink&)>& produce) {
    return write_produced_at(AT_FDCWD, atomic_temporary_path(target), target, produce, Flush::Now,
                             FilePermissions{});
}

Status write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                         Flush flush, FilePermissions permissions) {
    return write_atomic_at(AT_FDCWD, atomic_temporary_path(target), target, bytes, flush,
                           permissions);
}

Status write_file_atomic_in(const Folder& folder, const std::string& name, std::string_view text) {
    // A single component keeps both the temporary and the rename inside the folder; "a/b" or ".."
    // is refused before anything is created.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return failure(name + ": not a file name");
    std::filesystem::path target(name);
    return write_atomic_at(
        folder.native_handle(), atomic_temporary_path(target), target,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), Flush::Now,
        FilePermissions{});
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view text) {
    return write_file_atomic(
        target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void remove_quietly(const std::filesystem::path& folder) {
    std::error_code ignored;
    // symlink_status does not follow a link, so a link to a folder is itself removed and the
    // folder behind it keeps its content. A regular file or a missing path is left alone.
    auto status = std::filesystem::symlink_status(folder, ignored);
    if (std::filesystem::is_symlink(status))
        std::filesystem::remove(folder, ignored);
    else if (std::filesystem::is_directory(status))
        std::filesystem::remove_all(folder, ignored);
}

} // namespace quillora
