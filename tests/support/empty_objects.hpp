#pragma once

#include <cstddef>
#include <string>

namespace quillora::testing {

// `[{},{},…]` of about `bytes` bytes: a value that costs a reader little memory per byte of text
// and many values, for the stored records' bounds.
inline std::string empty_objects(std::size_t bytes) {
    std::string text = "[{}";
    text.reserve(bytes + 4);
    while (text.size() + 4 < bytes)
        text += ",{}";
    return text + "]";
}

} // namespace quillora::testing
