/*
 * Both whole-file readers share one routine that opens first and then checks type and size on the
 * opened file, so a path swapped afterwards cannot change what was checked. They differ only in
 * link handling and size bound. Folder creation and the space query are single system calls on a
 * path.
 */
#include "platform/fs/output_file.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"

#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace quillora {

namespace {

// Reads a regular file of at most `max_bytes` whole; opening never waits.
Result<Bytes> read_regular(const std::filesystem::path& path, Links links,
                           std::uint64_t max_bytes) {
    // Without NoWait, opening a pipe for reading would hang until a writer appears, before its
    // type could be refused.
    auto file = TRY(open_file(
        path, OpenOptions{Access::Read, Creation::OpenExisting, links, Blocking::NoWait}));
    auto info = TRY(file.info());
    if (info.type == EntryType::Folder)
        return failure(os_error_text(EISDIR));
    if (info.type != EntryType::File)
        return failure("not a regular file");
    if (info.size > max_bytes)
        return failure("file too large");
    std::string text;
    text.reserve(static_cast<std::size_t>(info.size));
    TRY(file.read_to_end(text));
    return Bytes(text.begin(), text.end());
}

} // namespace

Result<bool> create_folder_exclusive(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0777) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return failure(os_error_text(errno));
}

Result<Bytes> read_small_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    return read_regular(path, Links::NoFollow, max_bytes);
}

Result<Bytes> read_regular_file(const std::filesystem::path& path) {
    return read_regular(path, Links::Follow, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint64_t> available_space(const std::filesystem::path& path) {
    struct statvfs status;
    if (::statvfs(path.c_str(), &status) != 0)
        return failure(os_error_text(errno));
    // Blocks are counted in units of f_frsize: 1000 free blocks of 4096 bytes give 4096000.
    // Casting first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

} // namespace quillora
