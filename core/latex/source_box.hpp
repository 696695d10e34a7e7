#pragma once

// One rectangle of a source line on a PDF page, as the SyncTeX lookups and the visual review
// exchange it.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quillora {

struct SourceBox {
    std::string file;       // relative to the folder the boxes were mapped against, "/" separated
    std::uint32_t line = 0; // from 1
    std::uint32_t page = 0; // from 1
    double x = 0;           // left edge, PDF points from the page's left edge
    double y = 0;           // top edge, PDF points from the page's top edge, growing downwards
    double w = 0;           // width
    double h = 0;           // height plus depth
};

// The JSON object with the keys file, line, page, x, y, w, h in this order.
nlohmann::ordered_json to_json(const SourceBox& box);

// Reads one box: an object with all seven keys (others ignored) or an array of the seven values
// in that order. Fails with a message naming what is missing or mistyped.
[[nodiscard]] Result<SourceBox> source_box_from_json(const nlohmann::json& value);

// Reads a JSON array of boxes; one unreadable box makes the whole list unreadable.
[[nodiscard]] Result<std::vector<SourceBox>> source_boxes_from_json(const nlohmann::json& value);

// Keeps the boxes of `file` (compared byte for byte) whose line lies in [first_line, last_line],
// in their order; duplicates stay.
std::vector<SourceBox> select_source_boxes(std::vector<SourceBox> boxes, const std::string& file,
                                           std::uint64_t first_line, std::uint64_t last_line);

} // namespace quillora
