/*
 * Works through the descriptor of an open file, never through its path.
 */
#include "platform/fs/open_file_place.hpp"

#include "platform/fs/linux_support.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <unistd.h>

namespace quillora {

Result<std::filesystem::path> open_file_location(const File& file) {
    return location_of(file.native_handle());
}

Status empty_open_file(File& file) {
    // Truncating leaves the position alone; without the seek, the next write could start past a
    // hole of zeros.
    if (::ftruncate(file.native_handle(), 0) != 0 ||
        ::lseek(file.native_handle(), 0, SEEK_SET) != 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace quillora
