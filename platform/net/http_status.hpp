#pragma once

#include <string>

namespace quillora::http {

// A status as users read it: the three-digit code, a blank and the standard reason phrase
// ("404 Not Found"), or "<unknown status code>" for a code without one.
[[nodiscard]] std::string status_text(long code);

} // namespace quillora::http
