/*
 * Converts source boxes to JSON and back, and picks those of one file within a range of lines. A
 * box is read from an object or from an array of seven values; both forms are first reduced to one
 * row of pointers, so the type checks are written once. The first bad field ends the reading with
 * a message, and one bad box fails the whole list.
 */
#include "core/latex/source_box.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace quillora {

namespace {

// This order is also that of the array form and of the indexes used in source_box_from_json, so
// the three must change together.
constexpr std::array<const char*, 7> k_keys = {"file", "line", "page", "x", "y", "w", "h"};

Result<std::uint32_t> read_u32(const nlohmann::json& value, const char* key) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    // Handles values stored as signed, which code can build even for positive numbers. 4294967295
    // is the largest accepted; 4294967296, -1 and 3.0 fail both tests.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
        value.get<std::int64_t>() <= 0xFFFFFFFFll)
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
    return failure(std::string("invalid value for `") + key + "`: expected u32");
}

Result<double> read_f64(const nlohmann::json& value, const char* key) {
    // Whole numbers pass as well, so 12 is read as 12.0.
    if (!value.is_number())
        return failure(std::string("invalid value for `") + key + "`: expected f64");
    return value.get<double>();
}

} // namespace

nlohmann::ordered_json to_json(const SourceBox& box) {
    nlohmann::ordered_json value;
    value["file"] = box.file;
    value["line"] = box.line;
    value["page"] = box.page;
    value["x"] = box.x;
    value["y"] = box.y;
    value["w"] = box.w;
    value["h"] = box.h;
    return value;
}

Result<SourceBox> source_box_from_json(const nlohmann::json& value) {
    // The pointers borrow from `value`, so no field is copied before its type is checked.
    std::array<const nlohmann::json*, 7> fields{};
    if (value.is_array()) {
        if (value.size() != fields.size())
            return failure("invalid length " + std::to_string(value.size()) +
                           ", expected struct SourceBox with 7 elements");
        for (std::size_t i = 0; i < fields.size(); ++i)
            fields[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Only the seven known keys are looked up, so extra ones are ignored.
            auto found = value.find(k_keys[i]);
            if (found == value.end())
                return failure(std::string("missing field `") + k_keys[i] + "`");
            fields[i] = &*found;
        }
    } else {
        return failure("invalid type, expected struct SourceBox");
    }
    if (!fields[0]->is_string())
        return failure("invalid value for `file`: expected a string");
    SourceBox box;
    box.file = fields[0]->get<std::string>();
    box.line = TRY(read_u32(*fields[1], "line"));
    box.page = TRY(read_u32(*fields[2], "page"));
    box.x = TRY(read_f64(*fields[3], "x"));
    box.y = TRY(read_f64(*fields[4], "y"));
    box.w = TRY(read_f64(*fields[5], "w"));
    box.h = TRY(read_f64(*fields[6], "h"));
    return box;
}

Result<std::vector<SourceBox>> source_boxes_from_json(const nlohmann::json& value) {
    if (!value.is_array())
        return failure("invalid type, expected a sequence");
    std::vector<SourceBox> boxes;
    boxes.reserve(value.size());
    for (const auto& item : value)
        boxes.push_back(TRY(source_box_from_json(item)));
    return boxes;
}

std::vector<SourceBox> select_source_boxes(std::vector<SourceBox> boxes, const std::string& file,
                                           std::uint64_t first_line, std::uint64_t last_line) {
    std::erase_if(boxes, [&](const SourceBox& box) {
        return box.file != file || box.line < first_line || box.line > last_line;
    });
    return boxes;
}

} // namespace quillora
