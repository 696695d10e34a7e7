#pragma once

// The jump from a source line to its rectangle on the PDF page.

#include "core/latex/source_box.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// The box that answers a cursor on `line` of `file`: among the boxes of that file on lines
// `line` to `line` + 2 the one nearest in lines, then on the lowest page, then topmost; the
// earlier one in the list at equal keys. Nothing when none qualifies.
std::optional<SourceBox> choose_source_box(const std::vector<SourceBox>& boxes,
                                           const std::string& file, std::uint32_t line);

} // namespace quillora
