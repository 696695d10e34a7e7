/*
 * Swaps two directory entries through renameat2, telling a refused exchange apart from a failed
 * one.
 */
#include "platform/fs/entry_exchange.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace quillora {

Result<Exchanged> exchange_entries(const Folder& from, const char* name, const Folder& to,
                                   const char* to_name) {
    if (::renameat2(from.native_handle(), name, to.native_handle(), to_name, RENAME_EXCHANGE) == 0)
        return Exchanged::Yes;
    int error_number = errno;
    // These codes are taken as the exchange being unavailable, so the caller can choose another
    // way; others, such as ENOENT, are failures.
    if (error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP)
        return Exchanged::Unsupported;
    return failure(os_error_text(error_number));
}

} // namespace quillora
