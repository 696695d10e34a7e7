/*
 * Reads and writes the raw bytes of tree objects. The reader walks the bytes once, entry by entry,
 * and gives up at the first departure from the canonical form; a second pass then looks for names
 * held by both a file and a folder. Reader and writer share one table of modes, so the digits
 * written are the ones accepted.
 */
#include "core/history/storage/raw_tree.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillora {

namespace {

struct WrittenMode {
    std::uint32_t mode;
    std::string_view digits; // as libgit2 prints it ("%o")
};

constexpr std::array<WrittenMode, 5> k_written_modes{{
    {GIT_FILEMODE_TREE, "40000"},
    {GIT_FILEMODE_BLOB, "100644"},
    {GIT_FILEMODE_BLOB_EXECUTABLE, "100755"},
    {GIT_FILEMODE_LINK, "120000"},
    {GIT_FILEMODE_COMMIT, "160000"},
}};

// The longest name libgit2 reads from a tree: longer ones fail its parse.
constexpr std::size_t k_longest_name = 0xffff;

} // namespace

bool is_written_mode(std::uint32_t mode) {
    return std::any_of(k_written_modes.begin(), k_written_modes.end(),
                       [&](const WrittenMode& written) { return written.mode == mode; });
}

int tree_order(std::string_view first, bool first_is_folder, std::string_view second,
               bool second_is_folder) {
    std::size_t common = std::min(first.size(), second.size());
    // An empty view may hold a null pointer, which memcmp must not be given even for zero bytes.
    if (common != 0) {
        if (int order = std::memcmp(first.data(), second.data(), common))
            return order;
    }
    // The byte after the common part decides, with "/" standing in at the end of a folder's name:
    // "a.tex" against folder "a" gives '.' (46) minus '/' (47), so -1.
    auto next = [&](std::string_view name, bool is_folder) -> int {
        if (common < name.size())
            return static_cast<unsigned char>(name[common]);
        return is_folder ? '/' : 0;
    };
    return next(first, first_is_folder) - next(second, second_is_folder);
}

bool read_canonical_tree(std::string_view bytes, std::vector<RawTreeEntry>& entries) {
    entries.clear();
    std::size_t at = 0;
    while (at < bytes.size()) {
        RawTreeEntry entry;
        entry.offset = at;
        // The mode's digits and the space after them: six digits at most.
        auto head = bytes.substr(at, 7);
        auto space = head.find(' ');
        if (space == std::string_view::npos)
            return false;
        auto digits = head.substr(0, space);
        // Digits are compared as text, not as a number, so a padded spelling of a known mode is
        // refused.
        auto written = std::find_if(k_written_modes.begin(), k_written_modes.end(),
                                    [&](const WrittenMode& mode) { return mode.digits == digits; });
        if (written == k_written_modes.end())
            return false;
        entry.mode = written->mode;
        at += space + 1;

        auto nul = bytes.find('\0', at);
        if (nul == std::string_view::npos)
            return false;
        entry.name = bytes.substr(at, nul - at);
        if (entry.name.empty() || entry.name.size() > k_longest_name ||
            entry.name.find('/') != std::string_view::npos)
            return false;
        at = nul + 1;

        // `at` is at most the size here, since the NUL was found inside the bytes, so the
        // subtraction cannot wrap.
        if (bytes.size() - at < GIT_OID_RAWSZ)
            return false;
        entry.id = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        if (std::all_of(entry.id, entry.id + GIT_OID_RAWSZ, [](unsigned char b) { return b == 0; }))
            return false;
        at += GIT_OID_RAWSZ;

        // Comparing with the previous entry alone is enough for the whole order; zero is refused
        // too, which rules out repeated entries.
        if (!entries.empty() && tree_order(entries.back(), entry) >= 0)
            return false;
        entries.push_back(entry);
    }
    // A file and a folder of one name are both in order ("a" < "a-b" < "a" folder), and the index
    // keeps only one of them. The file sorts first: look for it before each folder.
    for (auto folder = entries.begin(); folder != entries.end(); ++folder) {
        if (folder->mode != GIT_FILEMODE_TREE)
            continue;
        // The entries before the folder are already in strict order, so a binary search for its
        // name, taken as a file's, is valid. For "a", "a-b", folder "a" it lands on the first
        // entry, which a look at the direct neighbour would miss. Reaching `folder` itself means
        // no such file.
        auto file = std::lower_bound(
            entries.begin(), folder, folder->name,
            [](const RawTreeEntry& entry, std::string_view name) {
                return tree_order(entry.name, entry.mode == GIT_FILEMODE_TREE, name, false) < 0;
            });
        if (file != folder && file->name == folder->name)
            return false;
    }
    return true;
}

// Only appends: the caller must add entries in tree_order for read_canonical_tree to accept the
// result.
void append_tree_entry(std::string& bytes, std::uint32_t mode, std::string_view name,
                       const git_oid& id) {
    auto written = std::find_if(k_written_modes.begin(), k_written_modes.end(),
                                [&](const WrittenMode& known) { return known.mode == mode; });
    bytes += written->digits;
    bytes += ' ';
    bytes += name;
    // Added as a character, since an empty string literal would append nothing.
    bytes += '\0';
    bytes.append(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
}

} // namespace quillora
