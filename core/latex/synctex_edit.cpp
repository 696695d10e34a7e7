#include "core/latex/synctex_edit.hpp"

#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_syntax.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace quillora {

nlohmann::ordered_json to_json(const SynctexResult& result) {
    nlohmann::ordered_json value;
    value["file"] = result.file;
    value["line"] = result.line;
    value["column"] = result.column;
    return value;
}

namespace synctex {

EditIndex build_edit_index(std::string_view text) {
    EditIndex index;
    Units units;
    bool in_content = false;
    double scale = 0;
    std::vector<EditPoint>* page = nullptr;
    for_each_line(text, [&](std::string_view line) {
        if (!in_content) {
            if (line == "Content:") {
                in_content = true;
                scale = units.scale();
            } else if (auto input = parse_input_line(line)) {
                index.inputs[input->tag] = std::string(input->name);
            } else {
                units.apply(line);
            }
            return true;
        }
        switch (line.front()) {
        case '{':
            page = &index.pages[page_of_open_line(line)];
            return true;
        case '}':
            page = nullptr;
            return true;
        case '$':
        case '(':
        case '[':
        case 'g':
        case 'h':
        case 'k':
        case 'v':
        case 'x':
            if (page) {
                if (auto record = parse_record(line.substr(1))) {
                    page->push_back(
                        EditPoint{scale * (static_cast<double>(record->x) + units.x_offset),
                                  scale * (static_cast<double>(record->y) + units.y_offset),
                                  record->tag, record->line});
                }
            }
            return true;
        case 'I':
            if (auto input = parse_input_line(line))
                index.inputs[input->tag] = std::string(input->name);
            return true;
        case 'P':
            return !starts_with(line, "Postamble:");
        default:
            return true;
        }
    });
    return index;
}

std::optional<SynctexResult> nearest_source(const EditIndex& index, std::uint32_t page, double x,
                                            double y) {
    auto found = index.pages.find(page);
    if (found == index.pages.end() || found->second.empty())
        return std::nullopt;
    const std::vector<EditPoint>& points = found->second;
    const EditPoint* best = &points.front();
    double best_distance = std::numeric_limits<double>::max();
    for (const EditPoint& point : points) {
        double dx = point.x - x;
        double dy = point.y - y;
        double distance = dx * dx + dy * dy;
        if (distance < best_distance) {
            best_distance = distance;
            best = &point;
        }
    }
    auto input = index.inputs.find(best->tag);
    if (input == index.inputs.end())
        return std::nullopt;
    return SynctexResult{input->second, best->line, 0};
}

} // namespace synctex

std::optional<SynctexResult> parse_synctex_for_edit(std::string_view text, std::uint32_t page,
                                                    double x, double y) {
    return synctex::nearest_source(synctex::build_edit_index(text), page, x, y);
}

Result<SynctexResult> lookup_synctex_task(const std::filesystem::path& compressed,
                                          const std::filesystem::path& plain, std::uint32_t page,
                                          double x, double y) {
    auto file = synctex::find_source_file(compressed, plain);
    if (!file)
        return failure("No synctex data found. Recompile with synctex enabled.");
    auto index = synctex::SynctexCache::shared().edit_index(*file);
    if (!index) {
        const synctex::ReadError& error = index.error();
        if (error.kind == synctex::ReadFailure::Read)
            return failure((file->compression == synctex::Compression::Gzip
                                ? "Failed to read synctex.gz: "
                                : "Failed to read synctex: ") +
                           error.text);
        if (file->compression == synctex::Compression::Gzip)
            return failure("Failed to decompress synctex: " + error.text);
        return failure("Failed to read synctex: " + error.text);
    }
    auto result = synctex::nearest_source(**index, page, x, y);
    if (!result)
        return failure("Could not resolve source location");
    return *result;
}

} // namespace quillora
