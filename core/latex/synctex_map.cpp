#include "core/latex/synctex_map.hpp"

#include "core/latex/synctex_syntax.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace quillora {

namespace synctex {

namespace {

// The width, height and depth of a box line, scaled; nothing unless exactly three numbers
// parse.
bool box_size(std::string_view line, double scale, double (&size)[3]) {
    std::string_view field = third_field(line);
    int count = 0;
    for (;;) {
        std::size_t comma = field.find(',');
        if (auto number = parse_f64(field.substr(0, comma))) {
            if (count == 3)
                return false;
            size[count++] = *number * scale;
        }
        if (comma == std::string_view::npos)
            break;
        field.remove_prefix(comma + 1);
    }
    return count == 3;
}

} // namespace

LineIndex build_line_index(std::string_view text) {
    LineIndex index;
    Units units;
    double scale = units.scale();
    std::uint32_t page = 0;
    std::unordered_map<std::uint32_t, std::int32_t> latest_input;
    std::vector<std::int32_t> boxes; // open "(" boxes: entry index, or -1 when it holds none
    // Nearly every record line makes an entry, and record lines are seldom shorter than 20
    // bytes: room for them all at once spares the growing list its copies and fresh pages.
    index.entries.reserve(text.size() / 20);

    auto input_of = [&](std::uint32_t tag) {
        auto found = latest_input.find(tag);
        return found == latest_input.end() ? -1 : found->second;
    };

    for_each_line(text, [&](std::string_view line) {
        char kind = line.front();
        switch (kind) {
        case 'I':
            if (auto input = parse_input_line(line)) {
                std::int32_t number = static_cast<std::int32_t>(index.inputs.size());
                index.inputs.push_back(
                    {input->tag, std::string(input->name), input_of(input->tag)});
                latest_input[input->tag] = number;
            }
            return true;
        case 'M':
        case 'U':
        case 'X':
        case 'Y':
            if (units.apply(line))
                scale = units.scale();
            return true;
        case '}':
            page = 0;
            return true;
        case '{':
            page = page_of_open_line(line);
            return true;
        case 'P':
            if (starts_with(line, "Postamble:"))
                page = 0;
            return true;
        case ')':
            if (!boxes.empty())
                boxes.pop_back();
            return true;
        default:
            break;
        }
        if (page == 0)
            return true;
        if (kind == '(' || kind == 'h') {
            if (kind == '(')
                boxes.push_back(-1);
            auto record = parse_record(line.substr(1));
            double size[3];
            if (!record || !box_size(line, scale, size) || !(size[0] > 0) ||
                !(size[1] + size[2] > 0))
                return true;
            std::int32_t input = input_of(record->tag);
            if (input < 0)
                return true;
            double x = scale * (static_cast<double>(record->x) + units.x_offset);
            double y = scale * (static_cast<double>(record->y) + units.y_offset);
            if (kind == '(')
                boxes.back() = static_cast<std::int32_t>(index.entries.size());
            index.entries.push_back(
                {input, -1, record->line, page, x, y - size[1], size[0], size[1] + size[2]});
            return true;
        }
        if (kind == 'x' || kind == 'g' || kind == 'k' || kind == '$') {
            if (boxes.empty() || boxes.back() < 0)
                return true;
            auto record = parse_record(line.substr(1));
            if (!record)
                return true;
            std::int32_t input = input_of(record->tag);
            if (input < 0)
                return true;
            index.entries.push_back({input, boxes.back(), record->line, page, 0, 0, 0, 0});
        }
        return true;
    });
    return index;
}

ResolvedInputs::ResolvedInputs(const LineIndex& index, const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    m_files.assign(index.inputs.size(), nullptr);
    std::error_code error;
    fs::path canonical_base = fs::canonical(base, error);
    if (error)
        return;
    // Each declaration's own verdict first (texts stored once, pointers taken afterwards).
    std::vector<std::int32_t> own(index.inputs.size(), -1);
    for (std::size_t i = 0; i < index.inputs.size(); ++i) {
        fs::path name(index.inputs[i].name);
        fs::path canonical = fs::canonical(name.is_absolute() ? name : base / name, error);
        if (error)
            continue;
        auto [base_end, path_end] = std::mismatch(canonical_base.begin(), canonical_base.end(),
                                                  canonical.begin(), canonical.end());
        if (base_end != canonical_base.end())
            continue;
        fs::path relative;
        for (auto part = path_end; part != canonical.end(); ++part)
            relative /= *part;
        std::string text = lossy_path_text(relative);
        for (char& c : text) {
            if (c == '\\')
                c = '/';
        }
        own[i] = static_cast<std::int32_t>(m_texts.size());
        m_texts.push_back(std::move(text));
    }
    for (std::size_t i = 0; i < index.inputs.size(); ++i) {
        if (own[i] >= 0)
            m_files[i] = &m_texts[static_cast<std::size_t>(own[i])];
        else if (index.inputs[i].previous >= 0)
            m_files[i] = m_files[static_cast<std::size_t>(index.inputs[i].previous)];
    }
}

std::vector<SourceBox> resolve_boxes(const LineIndex& index, const ResolvedInputs& inputs) {
    struct Key {
        const std::string* file;
        std::uint32_t line;
        std::uint32_t page;
        double x;
        double y;
        bool operator==(const Key& other) const {
            return *file == *other.file && line == other.line && page == other.page &&
                   x == other.x && y == other.y;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            // Equal doubles hash alike: -0.0 and 0.0 compare equal.
            auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value + 0.0); };
            std::size_t hash = std::hash<std::string>()(*key.file);
            for (std::uint64_t part :
                 {std::uint64_t{key.line} << 32 | key.page, bits(key.x), bits(key.y)})
                hash = hash * 1099511628211ull ^ std::hash<std::uint64_t>()(part);
            return hash;
        }
    };
    std::unordered_set<Key, KeyHash> seen;
    std::vector<SourceBox> out;
    for (const LineEntry& entry : index.entries) {
        const std::string* file = inputs.file(entry.input);
        if (!file)
            continue;
        const LineEntry* rectangle = &entry;
        if (entry.box >= 0) {
            rectangle = &index.entries[static_cast<std::size_t>(entry.box)];
            if (!inputs.file(rectangle->input))
                continue;
        }
        Key key{file, entry.line, entry.page, rectangle->x, rectangle->y};
        bool comparable = !std::isnan(key.x) && !std::isnan(key.y);
        if (entry.box >= 0 && comparable && seen.contains(key))
            continue;
        if (comparable)
            seen.insert(key);
        out.push_back(SourceBox{*file, entry.line, entry.page, rectangle->x, rectangle->y,
                                rectangle->w, rectangle->h});
    }
    return out;
}

} // namespace synctex

std::vector<SourceBox> map_synctex_lines(std::string_view text,
                                         const std::filesystem::path& base_folder) {
    synctex::LineIndex index = synctex::build_line_index(text);
    synctex::ResolvedInputs inputs(index, base_folder);
    return synctex::resolve_boxes(index, inputs);
}

} // namespace quillora
