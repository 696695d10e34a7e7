#pragma once

// The jump from a point on a PDF page to the source line that produced the text nearest to it.

#include "core/backend/shutdown_check.hpp"
#include "core/latex/synctex_cost.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One point of a page: the record's position in SyncTeX units as the file writes it, and its
// source. A position that does not fit in 32 bits is kept in EditIndex::wide instead, and x here
// is then k_wide.
struct EditPoint {
    static constexpr std::int32_t k_wide = std::numeric_limits<std::int32_t>::min();
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t tag = 0;
    std::uint32_t line = 0;
};

// Everything a click lookup needs of one SyncTeX file: the input names by tag and the points
// of every page in file order. Sixteen bytes per point, in blocks (no doubling copies): less
// memory than the record lines it holds. Immutable once built; safe to share between threads.
struct EditIndex {
    struct Input {
        std::uint32_t tag = 0;
        std::uint32_t name_offset = 0;
        std::uint32_t name_size = 0;
    };
    // Consecutive points of one page ("{" to "}"); a page opened twice has two runs.
    struct Run {
        std::uint32_t page = 0;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    struct WidePoint {
        std::size_t point = 0; // index in `points`
        std::int64_t x = 0;
        std::int64_t y = 0;
    };

    std::string names;           // the names of `inputs`, back to back
    std::vector<Input> inputs;   // the latest declaration of each tag, sorted by tag
    BlockList<EditPoint> points; // every page's points in file order
    std::vector<Run> runs;       // in file order
    std::vector<WidePoint> wide; // by `point`
    double scale = 0;            // from SyncTeX units to PDF points (the preamble's values)
    double x_offset = 0;
    double y_offset = 0;
    // Set when building stopped because the index would cost more than its budget.
    bool over_budget = false;
    // Set when building stopped because the stop was raised.
    bool stopped = false;
    // What building counted, the maps it used on the way included: never less than cost().
    std::size_t counted_cost = 0;

    // The name of the input `tag`, or nothing.
    std::optional<std::string_view> input(std::uint32_t tag) const;
    // The position of a point in PDF points.
    std::pair<double, double> position(std::size_t point) const;
    // The memory the index holds, in bytes: its lists with the room they keep.
    std::size_t cost() const;
};

// Reads the file's text in one pass. The units come from the preamble; "Input:" lines count
// wherever they stand before the postamble, because TeX declares files that it opens after the
// first page (\include'd chapters) between the pages. Stops with `over_budget` set once the
// index, with what building it holds beside it, would cost more than `budget` bytes, and with
// `stopped` set once `stop` is raised.
EditIndex build_edit_index(std::string_view text,
                           std::size_t budget = std::numeric_limits<std::size_t>::max(),
                           const ShutdownCheck& stop = {});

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
// source location"; once `stop` is raised while the file is read and parsed, with
// "Backend is shutting down". Blocks; runs on the blocking pool.
[[nodiscard]] Result<SynctexResult> lookup_synctex_task(const std::filesystem::path& compressed,
                                                        const std::filesystem::path& plain,
                                                        std::uint32_t page, double x, double y,
                                                        const ShutdownCheck& stop = {});

// lookup_synctex_task for the build of `stem` in the build folder held open as `build` (whose path
// is `build_dir`): the SyncTeX file is found and read through that opening, never through a link
// (find_held_source_file). Fails as lookup_synctex_task does.
[[nodiscard]] Result<SynctexResult> lookup_held_synctex_task(const Folder& build,
                                                             const std::filesystem::path& build_dir,
                                                             const std::string& stem,
                                                             std::uint32_t page, double x, double y,
                                                             const ShutdownCheck& stop = {});

} // namespace quillora
