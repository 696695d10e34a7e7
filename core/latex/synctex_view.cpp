#include "core/latex/synctex_view.hpp"

#include <tuple>

namespace quillora {

namespace {

// The upper end of the lines that may answer a cursor on `line`.
std::uint32_t last_candidate_line(std::uint32_t line) {
    return line > 0xFFFFFFFFu - 2 ? 0xFFFFFFFFu : line + 2;
}

} // namespace

std::optional<SourceBox> choose_source_box(const std::vector<SourceBox>& boxes,
                                           const std::string& file, std::uint32_t line) {
    std::uint32_t last = last_candidate_line(line);
    const SourceBox* best = nullptr;
    for (const SourceBox& box : boxes) {
        if (box.file != file || box.line < line || box.line > last)
            continue;
        if (!best || std::tuple(box.line - line, box.page, box.y) <
                         std::tuple(best->line - line, best->page, best->y))
            best = &box;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

} // namespace quillora
