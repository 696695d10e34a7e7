#include "core/latex/synctex_map.hpp"

#include "core/latex/synctex_syntax.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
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

struct LineIndex::Memo {
    std::mutex mutex;
    // The few folders the index was resolved against, most recent first.
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<const ResolvedInputs>>> folders;
};

const Rectangle& LineIndex::rectangle(const LineEntry& entry) const {
    const LineEntry& box = entry.is_point() ? entries[static_cast<std::size_t>(entry.box)] : entry;
    return rectangles[static_cast<std::size_t>(-1 - box.box)];
}

std::int32_t LineIndex::rectangle_input(const LineEntry& entry) const {
    return entry.is_point() ? entries[static_cast<std::size_t>(entry.box)].input : entry.input;
}

std::size_t LineIndex::cost() const {
    return held_bytes(names) + held_bytes(inputs) + held_bytes(entries) + held_bytes(rectangles);
}

std::shared_ptr<const ResolvedInputs> LineIndex::resolved(const std::filesystem::path& base) const {
    constexpr std::size_t k_folders = 4;
    std::lock_guard lock(memo->mutex);
    auto& folders = memo->folders;
    for (auto known = folders.begin(); known != folders.end(); ++known) {
        if (known->first == base) {
            std::rotate(folders.begin(), known, known + 1);
            return folders.front().second;
        }
    }
    auto inputs = std::make_shared<const ResolvedInputs>(*this, base);
    folders.insert(folders.begin(), {base, inputs});
    if (folders.size() > k_folders)
        folders.pop_back();
    return inputs;
}

namespace {

std::function<void(const std::filesystem::path&)>& resolve_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

} // namespace

void set_resolve_inputs_hook(std::function<void(const std::filesystem::path&)> hook) {
    resolve_hook() = std::move(hook);
}

LineIndex build_line_index(std::string_view text, std::size_t budget) {
    LineIndex index;
    index.memo = std::make_shared<LineIndex::Memo>();
    Units units;
    double scale = units.scale();
    std::uint32_t page = 0;
    std::unordered_map<std::uint32_t, std::int32_t> latest_input;
    std::vector<std::int32_t> boxes; // open "(" boxes: entry index, or -1 when it holds none

    auto input_of = [&](std::uint32_t tag) {
        auto found = latest_input.find(tag);
        return found == latest_input.end() ? -1 : found->second;
    };
    IndexCost cost(budget, index.over_budget);

    for_each_line(text, [&](std::string_view line) {
        char kind = line.front();
        switch (kind) {
        case 'I':
            if (auto input = parse_input_line(line)) {
                // A declaration that repeats the one in force for its tag resolves as that one
                // does: it changes nothing and costs nothing.
                std::int32_t known = input_of(input->tag);
                if (known >= 0 &&
                    index.name(index.inputs[static_cast<std::size_t>(known)]) == input->name)
                    return true;
                if (!cost.make_room(index.inputs) ||
                    !cost.make_room(index.names, input->name.size()))
                    return false;
                if (known < 0 && !cost.make_room_in_map(latest_input))
                    return false;
                std::int32_t number = static_cast<std::int32_t>(index.inputs.size());
                index.inputs.push_back({input->tag, static_cast<std::uint32_t>(index.names.size()),
                                        static_cast<std::uint32_t>(input->name.size()),
                                        input_of(input->tag)});
                index.names += input->name;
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
            if (kind == '(') {
                if (!cost.make_room(boxes))
                    return false;
                boxes.push_back(-1);
            }
            auto record = parse_record(line.substr(1));
            double size[3];
            if (!record || !box_size(line, scale, size) || !(size[0] > 0) ||
                !(size[1] + size[2] > 0))
                return true;
            std::int32_t input = input_of(record->tag);
            if (input < 0)
                return true;
            Rectangle rectangle{scale * (static_cast<double>(record->x) + units.x_offset),
                                scale * (static_cast<double>(record->y) + units.y_offset) - size[1],
                                size[0], size[1] + size[2]};
            // A box that overflows (an infinite width, a magnification near the largest double)
            // has no place on the page: dropped like a box without width.
            if (!std::isfinite(rectangle.x) || !std::isfinite(rectangle.y) ||
                !std::isfinite(rectangle.w) || !std::isfinite(rectangle.h))
                return true;
            if (!cost.make_room(index.entries) || !cost.make_room(index.rectangles))
                return false;
            if (kind == '(')
                boxes.back() = static_cast<std::int32_t>(index.entries.size());
            index.entries.push_back({input, -1 - static_cast<std::int32_t>(index.rectangles.size()),
                                     record->line, page});
            index.rectangles.push_back(rectangle);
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
            if (!cost.make_room(index.entries))
                return false;
            index.entries.push_back({input, boxes.back(), record->line, page});
        }
        return true;
    });
    index.counted_cost = cost.counted();
    return index;
}

ResolvedInputs::ResolvedInputs(const LineIndex& index, const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    if (resolve_hook())
        resolve_hook()(base);
    m_files.assign(index.inputs.size(), nullptr);
    std::error_code error;
    fs::path canonical_base = fs::canonical(base, error);
    if (error)
        return;
    // Each declaration's own verdict first (texts stored once, pointers taken afterwards).
    std::vector<std::int32_t> own(index.inputs.size(), -1);
    for (std::size_t i = 0; i < index.inputs.size(); ++i) {
        fs::path name(index.name(index.inputs[i]));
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
        if (entry.is_point() && !inputs.file(index.rectangle_input(entry)))
            continue;
        const Rectangle& rectangle = index.rectangle(entry);
        Key key{file, entry.line, entry.page, rectangle.x, rectangle.y};
        if (entry.is_point() && seen.contains(key))
            continue;
        seen.insert(key);
        out.push_back(SourceBox{*file, entry.line, entry.page, rectangle.x, rectangle.y,
                                rectangle.w, rectangle.h});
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
