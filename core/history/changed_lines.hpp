#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quillora {

// One changed range of a line comparison with no context lines, numbered as git numbers its
// hunks: lines count from 1, and a range of no lines starts at the line before it (0 at the top).
struct LineHunk {
    int old_start = 0;
    int old_lines = 0;
    int new_start = 0;
    int new_lines = 0;

    bool operator==(const LineHunk&) const = default;
};

// The changed ranges between two texts, in order, exactly as libgit2's line comparison (no
// context lines, default options) reports them; nothing when the library fails. A line is git's:
// its bytes up to and including the line feed. Where `single_changed_block` answers, the
// library is not asked. The texts must hold no zero byte, which the library would take for
// binary. Thread-safe; libgit2 must be initialised (`ensure_git_initialized`).
[[nodiscard]] std::optional<std::vector<LineHunk>> changed_line_hunks(std::string_view old_text,
                                                                      std::string_view new_text);

// The one range the library would report for two different texts that differ in one block
// sharing no line with the other text's block, and that cannot slide over an equal line next to
// it (a whole rewrite, an added or removed text, one edited passage); nothing for other texts.
[[nodiscard]] std::optional<LineHunk> single_changed_block(std::string_view old_text,
                                                           std::string_view new_text);

// The same ranges, always asked of the library (the reference the shortcut is tested against).
[[nodiscard]] std::optional<std::vector<LineHunk>>
changed_line_hunks_by_library(std::string_view old_text, std::string_view new_text);

} // namespace quillora
