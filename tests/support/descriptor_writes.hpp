#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <unistd.h>

namespace quillora::testing {

// What becomes of a descriptor once everything has been written to it.
enum class AfterWriting { KeepOpen, Close };

// Writes all of `text` to `descriptor` (a pipe's writing end, say), retrying interrupted and
// partial writes, until it is written or the reader has gone; then closes the descriptor when
// asked. Allocates nothing, so that it may run while a test limits the heap.
inline void write_whole_text(int descriptor, const std::string& text, AfterWriting after) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<std::size_t>(count);
    }
    if (after == AfterWriting::Close)
        ::close(descriptor);
}

} // namespace quillora::testing
