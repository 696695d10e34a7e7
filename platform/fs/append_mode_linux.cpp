/*
 * Turns on O_APPEND for an already open file, reading its status flags first so that the others
 * stay set.
 */
#include "platform/fs/append_mode.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <fcntl.h>

namespace quillora {

Status append_at_end(File& file) {
    int flags = ::fcntl(file.native_handle(), F_GETFL);
    if (flags < 0 || ::fcntl(file.native_handle(), F_SETFL, flags | O_APPEND) < 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace quillora
