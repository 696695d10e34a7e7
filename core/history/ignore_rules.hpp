#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

// git's ignore rules, matched as git matches them: the patterns of one ignore file, and the
// verdict of the files in effect for a path, for the history's one ignore test (IgnoreMatcher):
// libgit2's own test lets the last rule on a file win even below an excluded folder, and follows
// a link at `.gitignore`; git does neither. Pure text work: nothing here touches the file system.

// One pattern line of an ignore file, parsed.
struct IgnorePattern {
    std::string pattern;        // without a leading "!" and a trailing "/"
    std::size_t literal_length; // how many leading bytes hold no wildcard
    bool negative = false;      // "!pattern": re-includes
    bool folders_only = false;  // "pattern/": matches folders only
    bool name_only = false;     // no "/" inside: matches the last part of a path at any depth
    bool ends_with = false;     // "*literal": a suffix test
};

// The patterns of one ignore file, with the folder its patterns are relative to (`base`: "" for
// the working folder, else "a/b/").
struct IgnoreList {
    std::string base;
    std::vector<IgnorePattern> patterns;
};

// Parses the text of an ignore file as git does: a byte-order mark at the start skipped, lines
// split at line feeds (a carriage return before one dropped), empty lines and "#" lines skipped,
// trailing spaces removed unless escaped with a backslash.
IgnoreList parse_ignore_list(std::string_view text, std::string base);

// git's wildmatch: `pattern` against `text`; with `pathname` a wildcard never matches "/" except
// in "**" standing as a whole part.
bool wildcard_match(const char* pattern, const char* text, bool pathname, bool ignore_case);

// The verdict of one list for `path` (relative to the working folder, "/" separators): excluded
// (true), re-included (false), or nothing when no pattern of the list matches. The last pattern
// that matches decides.
std::optional<bool> list_verdict(const IgnoreList& list, std::string_view path, bool is_folder,
                                 bool ignore_case);

// Whether `path` is ignored: a folder when `is_folder`, else a file. `lists_for(folder)` gives
// the lists in effect inside `folder` ("" or "a/b"), most important first: that folder's own
// list, then those of the folders above it, then the repository-wide lists. Anything inside an
// ignored folder is ignored whatever the lists say of it, as git never looks inside an ignored
// folder.
template <class ListsFor>
bool entry_ignored(std::string_view path, bool is_folder, bool ignore_case, ListsFor&& lists_for) {
    std::size_t at = 0;
    for (;;) {
        auto slash = path.find('/', at);
        bool leading_folder = slash != std::string_view::npos;
        bool folder = leading_folder || is_folder;
        auto leading = leading_folder ? path.substr(0, slash) : path;
        auto parent_end = leading.rfind('/');
        auto parent = parent_end == std::string_view::npos ? std::string_view()
                                                           : leading.substr(0, parent_end);
        for (const IgnoreList* list : lists_for(parent)) {
            if (auto verdict = list_verdict(*list, leading, folder, ignore_case)) {
                if (*verdict || !leading_folder)
                    return *verdict;
                break;
            }
        }
        if (!leading_folder)
            return false;
        at = slash + 1;
    }
}

// entry_ignored of a file.
template <class ListsFor>
bool path_ignored(std::string_view path, bool ignore_case, ListsFor&& lists_for) {
    return entry_ignored(path, false, ignore_case, std::forward<ListsFor>(lists_for));
}

} // namespace quillora
