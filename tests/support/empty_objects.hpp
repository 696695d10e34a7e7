#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace quillora::testing {

// `[{},{},…]` of about `bytes` bytes: a value that costs a reader little memory per byte of text
// and many values, for the stored records' bounds. Filled by doubling copies: appending one
// object at a time took most of a minute for 100 MiB in the sanitized build.
inline std::string empty_objects(std::size_t bytes) {
    // "[{}" and as many ",{}" as keep the whole, with its "]", at least `bytes` long.
    std::size_t more = bytes > 7 ? (bytes - 7 + 2) / 3 : 0;
    std::string text(3 + 3 * more + 1, '\0');
    std::memcpy(text.data(), "[{}", 3);
    if (more > 0) {
        std::memcpy(text.data() + 3, ",{}", 3);
        for (std::size_t done = 3; done < 3 * more;) {
            std::size_t copied = std::min(done, 3 * more - done);
            std::memcpy(text.data() + 3 + done, text.data() + 3, copied);
            done += copied;
        }
    }
    text.back() = ']';
    return text;
}

} // namespace quillora::testing
