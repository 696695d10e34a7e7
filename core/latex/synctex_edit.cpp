/*
 * Builds a searchable index from a SyncTeX text in one pass and uses it to turn a point on a page
 * into an input name and a line. Building appends points in file order, groups them into runs by
 * page and sorts the inputs by tag last, so searches by tag need a finished index. A lookup scans
 * the runs of its page, converts each stored position to PDF points and resolves the tag of the
 * nearest one. The two task functions differ only in how they find the file; both then take the
 * index from the shared cache and word its read errors.
 */
#include "core/latex/synctex_edit.hpp"

#include "core/latex/synctex_cache.hpp"
#include "core/latex/synctex_syntax.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace quillora {

nlohmann::ordered_json to_json(const SynctexResult& result) {
    nlohmann::ordered_json value;
    value["file"] = result.file;
    value["line"] = result.line;
    value["column"] = result.column;
    return value;
}

namespace synctex {

// The binary search needs `inputs` sorted by tag. The returned view points into `names`, so it
// must not outlive the index.
std::optional<std::string_view> EditIndex::input(std::uint32_t tag) const {
    auto found =
        std::lower_bound(inputs.begin(), inputs.end(), tag,
                         [](const Input& input, std::uint32_t key) { return input.tag < key; });
    if (found == inputs.end() || found->tag != tag)
        return std::nullopt;
    return std::string_view(names).substr(found->name_offset, found->name_size);
}

// `point` must be below the size of `points`. With scale 0.5 and an x offset of 10, a stored x of
// 100 gives 0.5 * (100 + 10) = 55.
std::pair<double, double> EditIndex::position(std::size_t point) const {
    const EditPoint& stored = points[point];
    double x = stored.x;
    double y = stored.y;
    if (stored.x == EditPoint::k_wide) {
        // The search result is used without an end check: building adds a `wide` entry for each
        // point it marks with k_wide, and in rising point order.
        auto found = std::lower_bound(
            wide.begin(), wide.end(), point,
            [](const WidePoint& known, std::size_t key) { return known.point < key; });
        x = static_cast<double>(found->x);
        y = static_cast<double>(found->y);
    }
    return {scale * (x + x_offset), scale * (y + y_offset)};
}

std::size_t EditIndex::cost() const {
    return held_bytes(names) + held_bytes(inputs) + held_bytes(points) + held_bytes(runs) +
           held_bytes(wide);
}

EditIndex build_edit_index(std::string_view text, std::size_t budget, const ShutdownCheck& stop) {
    EditIndex index;
    Units units;
    bool in_content = false;
    bool page_open = false;
    std::uint32_t page = 0;
    bool run_open = false; // the last run belongs to the page open now
    IndexCost cost(budget, index.over_budget);
    // The latest declaration of each tag wins; a declaration that repeats the name in force
    // costs nothing.
    std::unordered_map<std::uint32_t, std::size_t> slots;
    // Returns false only when the budget is passed, which ends the reading. A line that does not
    // parse is skipped, and the reading goes on.
    auto declare = [&](std::string_view line) {
        auto input = parse_input_line(line);
        if (!input)
            return true;
        auto slot = slots.find(input->tag);
        if (slot != slots.end()) {
            EditIndex::Input& known = index.inputs[slot->second];
            if (std::string_view(index.names).substr(known.name_offset, known.name_size) ==
                input->name)
                return true;
        } else if (!cost.make_room_in_map(slots) || !cost.make_room(index.inputs)) {
            return false;
        }
        // Room is made before anything is changed, so a refusal leaves the earlier declaration of
        // the tag in force.
        if (!cost.make_room(index.names, input->name.size()))
            return false;
        // The offset is the size of `names` before the name is appended: after "a.tex" alone,
        // "b.tex" gets offset 5 and size 5. A replaced name keeps its bytes in `names`, since
        // other offsets count on them.
        EditIndex::Input declared{input->tag, static_cast<std::uint32_t>(index.names.size()),
                                  static_cast<std::uint32_t>(input->name.size())};
        if (slot == slots.end()) {
            // The slot is the entry's position in `inputs`, which holds only while that list is
            // unsorted; this is why the sort waits until the reading is over.
            slots.emplace(input->tag, index.inputs.size());
            index.inputs.push_back(declared);
        } else {
            index.inputs[slot->second] = declared;
        }
        index.names += input->name;
        return true;
    };
    LineStop line_stop(stop);
    for_each_line(text, [&](std::string_view line) {
        if (line_stop.raised()) {
            index.stopped = true;
            return false;
        }
        if (!in_content) {
            if (line == "Content:") {
                // The units are fixed here, and later lines no longer reach them. Without a
                // "Content:" line the scale stays 0 and no point is stored.
                in_content = true;
                index.scale = units.scale();
                index.x_offset = units.x_offset;
                index.y_offset = units.y_offset;
            } else if (starts_with(line, "Input:")) {
                return declare(line);
            } else {
                units.apply(line);
            }
            return true;
        }
        switch (line.front()) {
        case '{':
            page_open = true;
            page = page_of_open_line(line);
            // The run is opened by the first record that parses, so a page without such records
            // leaves no run.
            run_open = false;
            return true;
        case '}':
            page_open = false;
            return true;
        case '$':
        case '(':
        case '[':
        case 'g':
        case 'h':
        case 'k':
        case 'v':
        case 'x':
            // Records outside an open page are ignored. The first character only names the kind of
            // record, so parsing starts after it.
            if (page_open) {
                if (auto record = parse_record(line.substr(1))) {
                    if (!run_open) {
                        if (!cost.make_room(index.runs))
                            return false;
                        // A run begins empty and its end moves with each point: with 7 points
                        // stored it starts as 7 to 7, and after two more it is 7 to 9, covering
                        // points 7 and 8.
                        index.runs.push_back({page, index.points.size(), index.points.size()});
                        run_open = true;
                    }
                    if (!cost.make_room(index.points))
                        return false;
                    EditPoint point{0, 0, record->tag, record->line};
                    constexpr std::int64_t lowest = EditPoint::k_wide;
                    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
                    // The lower bound is strict for x but not for y, because x equal to k_wide is
                    // the marker. A record with x = -2147483648 therefore goes to `wide`, while
                    // the same value in y alone still fits.
                    if (record->x > lowest && record->x <= highest && record->y >= lowest &&
                        record->y <= highest) {
                        point.x = static_cast<std::int32_t>(record->x);
                        point.y = static_cast<std::int32_t>(record->y);
                    } else {
                        if (!cost.make_room(index.wide))
                            return false;
                        point.x = EditPoint::k_wide;
                        // The index stored is that of the point pushed just below, so this must
                        // come before that push.
                        index.wide.push_back({index.points.size(), record->x, record->y});
                    }
                    index.points.push_back(point);
                    index.runs.back().end = index.points.size();
                }
            }
            return true;
        case 'I':
            return declare(line);
        case 'P':
            // The postamble ends the reading; other lines starting with "P" are passed over.
            return !starts_with(line, "Postamble:");
        default:
            return true;
        }
    });
    // This also runs after an early stop, so a partial index can still be searched by tag. Tags
    // are unique here because `slots` gives each one a single entry.
    std::sort(index.inputs.begin(), index.inputs.end(),
              [](const EditIndex::Input& a, const EditIndex::Input& b) { return a.tag < b.tag; });
    index.counted_cost = cost.counted();
    return index;
}

// Scans all points of the page, in each of its runs. Squared distances order points just as
// distances do, so no root is taken: an offset of (3, 4) compares as 25.
std::optional<SynctexResult> nearest_source(const EditIndex& index, std::uint32_t page, double x,
                                            double y) {
    std::optional<std::size_t> best;
    double best_distance = std::numeric_limits<double>::max();
    for (const EditIndex::Run& run : index.runs) {
        if (run.page != page)
            continue;
        for (std::size_t point = run.begin; point < run.end; ++point) {
            if (!best)
                best = point; // the first point is the choice until a nearer one comes
            auto [point_x, point_y] = index.position(point);
            double dx = point_x - x;
            double dy = point_y - y;
            double distance = dx * dx + dy * dy;
            // The strict comparison is what keeps the earlier of two equally near points.
            if (distance < best_distance) {
                best_distance = distance;
                best = point;
            }
        }
    }
    if (!best)
        return std::nullopt;
    const EditPoint& chosen = index.points[*best];
    auto name = index.input(chosen.tag);
    if (!name)
        return std::nullopt;
    return SynctexResult{std::string(*name), chosen.line, 0};
}

} // namespace synctex

std::optional<SynctexResult> parse_synctex_for_edit(std::string_view text, std::uint32_t page,
                                                    double x, double y) {
    // The index is a temporary that ends with this statement; the result stays valid because it
    // holds its own copy of the name.
    return synctex::nearest_source(synctex::build_edit_index(text), page, x, y);
}

namespace {

Result<SynctexResult> lookup_in(const std::optional<synctex::SourceFile>& file, std::uint32_t page,
                                double x, double y, const ShutdownCheck& stop) {
    if (!file)
        return failure("No synctex data found. Recompile with synctex enabled.");
    auto index = synctex::SynctexCache::shared().edit_index(*file, stop);
    if (!index) {
        const synctex::ReadError& error = index.error();
        // A stop is passed on with its own text, before any prefix about reading or decompressing
        // is chosen.
        if (error.kind == synctex::ReadFailure::Stopped)
            return failure(error.text);
        if (error.kind == synctex::ReadFailure::Read)
            return failure((file->compression == synctex::Compression::Gzip
                                ? "Failed to read synctex.gz: "
                                : "Failed to read synctex: ") +
                           error.text);
        // What is neither a stop nor a read failure is worded by the file's form: as a
        // decompression failure for gzip, as a read failure for a plain file.
        if (file->compression == synctex::Compression::Gzip)
            return failure("Failed to decompress synctex: " + error.text);
        return failure("Failed to read synctex: " + error.text);
    }
    auto result = synctex::nearest_source(**index, page, x, y);
    if (!result)
        return failure("Could not resolve source location");
    return *result;
}

} // namespace

Result<SynctexResult> lookup_synctex_task(const std::filesystem::path& compressed,
                                          const std::filesystem::path& plain, std::uint32_t page,
                                          double x, double y, const ShutdownCheck& stop) {
    return lookup_in(synctex::find_source_file(compressed, plain), page, x, y, stop);
}

Result<SynctexResult> lookup_held_synctex_task(const Folder& build,
                                               const std::filesystem::path& build_dir,
                                               const std::string& stem, std::uint32_t page,
                                               double x, double y, const ShutdownCheck& stop) {
    return lookup_in(synctex::find_held_source_file(build, build_dir, stem), page, x, y, stop);
}

} // namespace quillora
