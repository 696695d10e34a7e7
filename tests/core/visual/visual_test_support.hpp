#pragma once

#include "platform/json/byte_array.hpp"

#include <string>
#include <string_view>

namespace quillora::testing {

// The project id of the artifact store's tests.
inline const std::string k_visual_key = "6f1c2e8a-3b4d-4c5e-9f60-718293a4b5c6";

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

} // namespace quillora::testing
