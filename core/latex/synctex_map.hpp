#pragma once

// The rectangles of every source line in a SyncTeX file (the jump from source to PDF).

#include "core/latex/source_box.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

namespace synctex {

// One "Input:" line with a valid tag, in file order.
struct InputDeclaration {
    std::uint32_t tag = 0;
    std::string name;
    std::int32_t previous = -1; // the earlier declaration of the same tag, -1 when none
};

// A box or a point of the file, before its input is resolved against a folder. A box ("(" or
// "h" line) carries its own rectangle; a point ("x", "g", "k", "$" line) takes the rectangle of
// the box that enclosed it.
struct LineEntry {
    std::int32_t input = 0; // the declaration in force for the record's tag
    std::int32_t box = -1;  // points: index of the enclosing box entry; boxes: -1
    std::uint32_t line = 0;
    std::uint32_t page = 0;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

// A SyncTeX file read once, independent of the folder its names are resolved against, so that
// it can be kept and answered from many times. Immutable once built; safe to share.
struct LineIndex {
    std::vector<InputDeclaration> inputs;
    std::vector<LineEntry> entries;
};

// Reads the whole text in one pass. Entries whose tag has no declaration at all are left out;
// the others wait for resolve_inputs.
LineIndex build_line_index(std::string_view text);

// The file of each declaration in force after it, relative to `base` with "/" separators, or
// null: names are resolved against `base` (absolute names taken as they are), links resolved on
// both sides, and only existing files inside `base` count. A declaration that does not count
// leaves the earlier one of its tag in force. Reads the file system.
class ResolvedInputs {
  public:
    ResolvedInputs(const LineIndex& index, const std::filesystem::path& base);
    // The file of declaration `input`, or null.
    const std::string* file(std::int32_t input) const {
        return input < 0 ? nullptr : m_files[static_cast<std::size_t>(input)];
    }

  private:
    std::vector<std::string> m_texts;
    std::vector<const std::string*> m_files;
};

// The boxes of the index resolved against `base`, in file order, with repeated point
// rectangles (same file, line, page, x and y) left out.
std::vector<SourceBox> resolve_boxes(const LineIndex& index, const ResolvedInputs& inputs);

} // namespace synctex

// Every rectangle of every source line inside `base_folder`: the boxes of "(" and "h" records,
// and for each point record the rectangle of the box around it. Never fails; lines that do not
// parse are skipped.
std::vector<SourceBox> map_synctex_lines(std::string_view text,
                                         const std::filesystem::path& base_folder);

} // namespace quillora
