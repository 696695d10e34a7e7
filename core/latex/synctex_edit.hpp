#pragma once

// The jump from a point on a PDF page to the source line that produced the text nearest to it.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillora {

// The answer of "synctex_edit": the source file as its "Input:" line names it, the line, and a
// column that is always 0.
struct SynctexResult {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// The JSON form, keys in the order file, line, column.
nlohmann::ordered_json to_json(const SynctexResult& result);

namespace synctex {

// One point of a page in PDF points from the page's top-left corner, with its source.
struct EditPoint {
    double x = 0;
    double y = 0;
    std::uint32_t tag = 0;
    std::uint32_t line = 0;
};

// Everything a click lookup needs of one SyncTeX file: the input names by tag and the points
// of every page in file order. Immutable once built; safe to share between threads.
struct EditIndex {
    std::unordered_map<std::uint32_t, std::string> inputs;
    std::unordered_map<std::uint32_t, std::vector<EditPoint>> pages;
};

// Reads the file's text in one pass. The units come from the preamble; "Input:" lines count
// wherever they stand before the postamble, because TeX declares files that it opens after the
// first page (\include'd chapters) between the pages.
EditIndex build_edit_index(std::string_view text);

// The source of the point of `page` nearest to (x, y); ties keep the earlier point. Nothing when
// the page has no points or the nearest one belongs to an undeclared input.
std::optional<SynctexResult> nearest_source(const EditIndex& index, std::uint32_t page, double x,
                                            double y);

} // namespace synctex

// The lookup over a whole SyncTeX text (build_edit_index, then nearest_source).
std::optional<SynctexResult> parse_synctex_for_edit(std::string_view text, std::uint32_t page,
                                                    double x, double y);

// The body of "synctex_edit": reads the compressed SyncTeX file when it exists, else the plain
// one (through the process-wide cache of parsed files), and looks the point up. Fails with
// "No synctex data found. Recompile with synctex enabled.", "Failed to read synctex.gz: ...",
// "Failed to decompress synctex: ...", "Failed to read synctex: ..." or "Could not resolve
// source location". Blocks; runs on the blocking pool.
[[nodiscard]] Result<SynctexResult> lookup_synctex_task(const std::filesystem::path& compressed,
                                                        const std::filesystem::path& plain,
                                                        std::uint32_t page, double x, double y);

} // namespace quillora
