#include "core/latex/synctex_map.hpp"

#include "core/latex/synctex_syntax.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <unordered_map>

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
    // A folder the index was resolved against: its path, and its identity when it was looked at
    // through an open folder.
    struct Known {
        std::filesystem::path base;
        std::optional<FileIdentity> identity;
        std::shared_ptr<const ResolvedInputs> inputs;
    };
    // The few folders the index was resolved against, most recent first.
    std::vector<Known> folders;

    // The inputs kept for `base` and `identity`, else those `make` gives, kept when whole.
    std::shared_ptr<const ResolvedInputs>
    find_or_make(const std::filesystem::path& base, const std::optional<FileIdentity>& identity,
                 std::size_t resolve_budget,
                 const std::function<std::shared_ptr<const ResolvedInputs>()>& make);
    // What they hold: read without the mutex, which a resolution holds while it reads the disk.
    std::atomic<std::size_t> held = 0;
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

std::shared_ptr<const ResolvedInputs>
LineIndex::Memo::find_or_make(const std::filesystem::path& base,
                              const std::optional<FileIdentity>& identity,
                              std::size_t resolve_budget,
                              const std::function<std::shared_ptr<const ResolvedInputs>()>& make) {
    constexpr std::size_t k_folders = 4;
    std::lock_guard lock(mutex);
    for (auto known = folders.begin(); known != folders.end(); ++known) {
        if (known->base == base && known->identity == identity) {
            std::rotate(folders.begin(), known, known + 1);
            return folders.front().inputs;
        }
    }
    auto inputs = make();
    if (inputs->end() != ResolveEnd::Done)
        return inputs;
    folders.insert(folders.begin(), Known{base, identity, inputs});
    // The newest fits by itself; older folders go while together they would not.
    std::size_t kept_bytes = 0;
    std::size_t kept = 0;
    while (kept < folders.size() && kept < k_folders &&
           folders[kept].inputs->cost() <= resolve_budget - kept_bytes) {
        kept_bytes += folders[kept].inputs->cost();
        ++kept;
    }
    folders.erase(folders.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(kept, 1)),
                  folders.end());
    held = std::max(kept_bytes, folders.front().inputs->cost());
    return inputs;
}

std::shared_ptr<const ResolvedInputs> LineIndex::resolved(const std::filesystem::path& base,
                                                          const ShutdownCheck& stop) const {
    return memo->find_or_make(base, std::nullopt, resolve_budget, [&] {
        return std::make_shared<const ResolvedInputs>(*this, base, resolve_budget, stop);
    });
}

std::shared_ptr<const ResolvedInputs> LineIndex::resolved(const Folder& base_folder,
                                                          const std::filesystem::path& base,
                                                          const ShutdownCheck& stop) const {
    auto identity = base_folder.identity();
    auto make = [&] {
        return std::make_shared<const ResolvedInputs>(*this, base_folder, base, resolve_budget,
                                                      stop);
    };
    // A folder that cannot be named is resolved afresh, and nothing of it kept.
    if (!identity)
        return make();
    return memo->find_or_make(base, *identity, resolve_budget, make);
}

std::size_t LineIndex::resolved_cost() const {
    return memo->held.load();
}

LineIndex build_line_index(std::string_view text, std::size_t budget, const ShutdownCheck& stop) {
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
    LineStop line_stop(stop);

    for_each_line(text, [&](std::string_view line) {
        if (line_stop.raised()) {
            index.stopped = true;
            return false;
        }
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

namespace {

// The entries already given out, found by their file, line, page, x and y: an open-addressed
// table of entry numbers, four bytes a slot and at most three quarters full, so that it costs a
// few bytes per box where a node-based set would cost dozens. Not thread-safe.
class GivenOut {
  public:
    GivenOut(const LineIndex& index, const ResolvedInputs& inputs, IndexCost& cost)
        : m_index(index), m_inputs(inputs), m_cost(cost) {}

    enum class Added { New, Known, OverBudget };

    // Adds entry `number` unless an equal one is there.
    Added add(std::uint32_t number) {
        if (m_file_hashes.empty() && !m_index.inputs.empty()) {
            // The hash of each declaration's file, computed once: names can be long.
            if (!m_cost.afford(m_index.inputs.size() * sizeof(std::size_t) + k_allocation_overhead))
                return Added::OverBudget;
            m_file_hashes.reserve(m_index.inputs.size());
            for (std::size_t input = 0; input < m_index.inputs.size(); ++input) {
                const std::string* file = m_inputs.file(static_cast<std::int32_t>(input));
                m_file_hashes.push_back(file ? std::hash<std::string>()(*file) : 0);
            }
        }
        if (4 * (m_count + 1) > 3 * m_slots.size() && !grow())
            return Added::OverBudget;
        for (std::size_t slot = hash_of(number) & (m_slots.size() - 1);;
             slot = (slot + 1) & (m_slots.size() - 1)) {
            if (m_slots[slot] == 0) {
                m_slots[slot] = number + 1;
                ++m_count;
                return Added::New;
            }
            if (equal(m_slots[slot] - 1, number))
                return Added::Known;
        }
    }

  private:
    const std::string& file_of(std::uint32_t number) const {
        return *m_inputs.file(m_index.entries[number].input);
    }
    std::size_t hash_of(std::uint32_t number) const {
        const LineEntry& entry = m_index.entries[number];
        const Rectangle& rectangle = m_index.rectangle(entry);
        // Equal doubles hash alike: -0.0 and 0.0 compare equal.
        auto bits = [](double value) { return std::bit_cast<std::uint64_t>(value + 0.0); };
        std::size_t hash = m_file_hashes[static_cast<std::size_t>(entry.input)];
        for (std::uint64_t part :
             {std::uint64_t{entry.line} << 32 | entry.page, bits(rectangle.x), bits(rectangle.y)})
            hash = hash * 1099511628211ull ^ std::hash<std::uint64_t>()(part);
        // The table takes the low bits: mixed so that every bit reaches them (a line number
        // sits in the high half of its part).
        hash ^= hash >> 33;
        hash *= 0xff51afd7ed558ccdull;
        hash ^= hash >> 33;
        hash *= 0xc4ceb9fe1a85ec53ull;
        return hash ^ (hash >> 33);
    }
    bool equal(std::uint32_t first, std::uint32_t second) const {
        const LineEntry& a = m_index.entries[first];
        const LineEntry& b = m_index.entries[second];
        const Rectangle& ra = m_index.rectangle(a);
        const Rectangle& rb = m_index.rectangle(b);
        if (a.line != b.line || a.page != b.page || ra.x != rb.x || ra.y != rb.y)
            return false;
        const std::string& fa = file_of(first);
        const std::string& fb = file_of(second);
        return &fa == &fb || fa == fb;
    }
    // Doubles the table; the old one is counted until it is freed.
    bool grow() {
        std::size_t size = std::max<std::size_t>(64, 2 * m_slots.size());
        std::size_t bytes = size * sizeof(std::uint32_t) + k_allocation_overhead;
        if (!m_cost.afford(bytes))
            return false;
        std::vector<std::uint32_t> old(size, 0);
        old.swap(m_slots);
        for (std::uint32_t stored : old) {
            if (stored == 0)
                continue;
            std::size_t slot = hash_of(stored - 1) & (size - 1);
            while (m_slots[slot] != 0)
                slot = (slot + 1) & (size - 1);
            m_slots[slot] = stored;
        }
        if (!old.empty())
            m_cost.release(old.size() * sizeof(std::uint32_t) + k_allocation_overhead);
        return true;
    }

    const LineIndex& m_index;
    const ResolvedInputs& m_inputs;
    IndexCost& m_cost;
    std::vector<std::uint32_t> m_slots;
    std::size_t m_count = 0;
    std::vector<std::size_t> m_file_hashes; // by declaration
};

} // namespace

bool visit_boxes(const LineIndex& index, const ResolvedInputs& inputs, IndexCost& cost,
                 const std::function<bool(const SourceBox&)>& visit) {
    GivenOut given(index, inputs, cost);
    for (std::size_t number = 0; number < index.entries.size(); ++number) {
        const LineEntry& entry = index.entries[number];
        const std::string* file = inputs.file(entry.input);
        if (!file)
            continue;
        if (entry.is_point() && !inputs.file(index.rectangle_input(entry)))
            continue;
        auto added = given.add(static_cast<std::uint32_t>(number));
        if (added == GivenOut::Added::OverBudget)
            return false;
        // Boxes are given out every time; a point only when nothing equal came before it.
        if (entry.is_point() && added == GivenOut::Added::Known)
            continue;
        const Rectangle& rectangle = index.rectangle(entry);
        if (!visit(SourceBox{*file, entry.line, entry.page, rectangle.x, rectangle.y, rectangle.w,
                             rectangle.h}))
            return false;
    }
    return true;
}

std::vector<SourceBox> resolve_boxes(const LineIndex& index, const ResolvedInputs& inputs) {
    bool over_budget = false;
    IndexCost cost(std::numeric_limits<std::size_t>::max(), over_budget);
    std::vector<SourceBox> out;
    (void)visit_boxes(index, inputs, cost, [&](const SourceBox& box) {
        out.push_back(box);
        return true;
    });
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
