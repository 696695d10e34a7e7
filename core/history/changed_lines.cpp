#include "core/history/changed_lines.hpp"

#include <git2.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>

namespace quillora {

namespace {

// git's lines: each with its line feed, the last without one when the text does not end in one.
template <class Visit> void for_each_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        visit(text.substr(start, end - start));
        start = end;
    }
}

std::size_t line_count(std::string_view text) {
    std::size_t count = 0;
    for_each_line(text, [&](std::string_view) { ++count; });
    return count;
}

// The line that starts at `start`.
std::string_view line_from(std::string_view text, std::size_t start) {
    auto end = text.find('\n', start);
    return text.substr(start,
                       end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
}

// The line that ends at `end` (exclusive; `end` > 0).
std::string_view line_before(std::string_view text, std::size_t end) {
    auto feed = end >= 2 ? text.rfind('\n', end - 2) : std::string_view::npos;
    auto start = feed == std::string_view::npos ? 0 : feed + 1;
    return text.substr(start, end - start);
}

struct LineCounts {
    std::size_t old_lines = 0;
    std::size_t new_lines = 0;
};

// The numbers of lines of the two blocks when no line of one is a line of the other; nothing when
// they share one.
std::optional<LineCounts> unshared_line_counts(std::string_view old_block,
                                               std::string_view new_block) {
    if (old_block.empty() || new_block.empty())
        return LineCounts{line_count(old_block), line_count(new_block)};
    // An open-addressed set of the old lines: slots hold a line's index + 1, 0 when free.
    std::vector<std::string_view> lines;
    for_each_line(old_block, [&](std::string_view line) { lines.push_back(line); });
    std::size_t mask = std::bit_ceil(lines.size() * 2) - 1;
    std::vector<std::uint32_t> slots(mask + 1, 0);
    std::hash<std::string_view> hash;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto slot = hash(lines[i]) & mask;
        while (slots[slot] != 0)
            slot = (slot + 1) & mask;
        slots[slot] = static_cast<std::uint32_t>(i + 1);
    }
    bool shared = false;
    std::size_t new_lines = 0;
    for_each_line(new_block, [&](std::string_view line) {
        ++new_lines;
        for (auto slot = hash(line) & mask; slots[slot] != 0 && !shared; slot = (slot + 1) & mask)
            shared = lines[slots[slot] - 1] == line;
    });
    if (shared)
        return std::nullopt;
    return LineCounts{lines.size(), new_lines};
}

} // namespace

// The comparison first sets aside the longest run of equal lines at the top (P) and then at the
// bottom (S, within what is left of the shorter text); the old block A and the new block B lie
// between. When no line of A is a line of B, no line of either can be matched, so every line of
// both is changed: one change, A against B, at P's end. A block that could slide over an equal
// line beside it (P's last line equal to its last, or S's first equal to its first) is left to
// the library, whose placement of a sliding change is its own.
std::optional<LineHunk> single_changed_block(std::string_view old_text, std::string_view new_text) {
    if (old_text == new_text)
        return std::nullopt;
    std::size_t top = 0;
    std::size_t old_start = 0;
    std::size_t new_start = 0;
    std::string_view top_last;
    while (old_start < old_text.size() && new_start < new_text.size()) {
        auto old_line = line_from(old_text, old_start);
        if (old_line != line_from(new_text, new_start))
            break;
        top_last = old_line;
        old_start += old_line.size();
        new_start += old_line.size();
        ++top;
    }
    std::size_t bottom = 0;
    std::size_t old_end = old_text.size();
    std::size_t new_end = new_text.size();
    std::string_view bottom_first;
    // Only among the lines the top left in both texts.
    while (old_end > old_start && new_end > new_start) {
        auto old_line = line_before(old_text, old_end);
        if (old_line != line_before(new_text, new_end))
            break;
        bottom_first = old_line;
        old_end -= old_line.size();
        new_end -= old_line.size();
        ++bottom;
    }
    auto old_block = old_text.substr(old_start, old_end - old_start);
    auto new_block = new_text.substr(new_start, new_end - new_start);
    auto slides = [&](std::string_view block) {
        return !block.empty() && ((top > 0 && line_before(block, block.size()) == top_last) ||
                                  (bottom > 0 && line_from(block, 0) == bottom_first));
    };
    if (slides(old_block) || slides(new_block))
        return std::nullopt;
    auto counts = unshared_line_counts(old_block, new_block);
    if (!counts)
        return std::nullopt;
    auto old_lines = static_cast<int>(counts->old_lines);
    auto new_lines = static_cast<int>(counts->new_lines);
    // A block of no lines starts at the line before it.
    auto at = static_cast<int>(top);
    return LineHunk{old_lines > 0 ? at + 1 : at, old_lines, new_lines > 0 ? at + 1 : at, new_lines};
}

namespace {

int collect_hunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload) {
    static_cast<std::vector<LineHunk>*>(payload)->push_back(
        {hunk->old_start, hunk->old_lines, hunk->new_start, hunk->new_lines});
    return 0;
}

} // namespace

std::optional<std::vector<LineHunk>> changed_line_hunks(std::string_view old_text,
                                                        std::string_view new_text) {
    if (old_text == new_text)
        return std::vector<LineHunk>{};
    if (auto block = single_changed_block(old_text, new_text))
        return std::vector<LineHunk>{*block};
    return changed_line_hunks_by_library(old_text, new_text);
}

std::optional<std::vector<LineHunk>> changed_line_hunks_by_library(std::string_view old_text,
                                                                   std::string_view new_text) {
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    options.context_lines = 0;
    std::vector<LineHunk> hunks;
    // An empty text is passed as an empty buffer, never as none (which the library reads as a
    // missing side).
    if (git_diff_buffers(old_text.empty() ? "" : old_text.data(), old_text.size(), nullptr,
                         new_text.empty() ? "" : new_text.data(), new_text.size(), nullptr,
                         &options, nullptr, nullptr, collect_hunk, nullptr, &hunks) < 0)
        return std::nullopt;
    return hunks;
}

} // namespace quillora
