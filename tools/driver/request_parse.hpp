#pragma once

#include "platform/json/bounded_parse.hpp"
#include "platform/result.hpp"

#include <string>

namespace quillora {

// The request of a line, parsed within the budget, or the answer that the line gets instead
// ("invalid request: ..."). The byte list of a `project_write` is read straight into bytes.
[[nodiscard]] Result<Json> parse_request(std::string text, ParseBudget budget);

} // namespace quillora
