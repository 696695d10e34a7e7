/*
 * Keeps HEAD's files in a list sorted by path, with a hash table over it for lookups of whole
 * paths. The folder query and the pairing with the index use the list's order instead, so it must
 * not be reordered; the table's slots hold places in it and would go wrong too. Each file's
 * `indexed` points into the git index it was paired from and is good only while that entry stands.
 */
#include "core/history/tracked_files.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace quillora {

namespace {

std::uint64_t path_hash(std::string_view path) {
    return std::hash<std::string_view>{}(path);
}

} // namespace

TrackedFiles::TrackedFiles(HeadFiles head) : m_head(std::move(head)) {
    const auto& files = m_head.files();
    m_files.reserve(files.size());
    for (const auto& file : files)
        m_files.push_back(File{file.path, &file});
    // At most half full: a miss ends at an empty slot soon.
    m_slots.assign(std::bit_ceil(std::max<std::size_t>(2 * m_files.size(), 16)), 0);
    // The slot count is a power of two, so a mask serves as the remainder: 100 files ask for 200
    // slots and get 256, mask 255.
    std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        std::uint64_t hash = path_hash(m_files[i].path);
        std::size_t at = hash & mask;
        while (m_slots[at] != 0)
            at = (at + 1) & mask;
        // Adding one keeps the first file's slot from reading as empty when its hash has a zero
        // top half.
        m_slots[at] = (hash & 0xffffffff00000000u) | (i + 1);
    }
}

TrackedFiles::File* TrackedFiles::find(std::string_view path) {
    std::uint64_t hash = path_hash(path);
    std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        std::uint64_t slot = m_slots[at];
        if (slot == 0)
            return nullptr;
        // Spares reading the file for most other paths in the run; equal halves still need the
        // full comparison below.
        if ((slot & 0xffffffff00000000u) != (hash & 0xffffffff00000000u))
            continue;
        File& file = m_files[(slot & 0xffffffffu) - 1];
        if (file.path == path)
            return &file;
    }
}

bool TrackedFiles::has_files_below(std::string_view folder) const {
    // The slash keeps "src" from matching "src2/a". The first path not before "src/" is below the
    // folder if any is.
    std::string below = std::string(folder) + "/";
    auto first = std::lower_bound(
        m_files.begin(), m_files.end(), below,
        [](const File& file, const std::string& key) { return file.path < std::string_view(key); });
    return first != m_files.end() && first->path.starts_with(below);
}

bool TrackedFiles::at_or_below_gitlink(std::string_view path) const {
    for (const auto& link : m_head.gitlinks()) {
        if (path == link ||
            (path.size() > link.size() && path.starts_with(link) && path[link.size()] == '/'))
            return true;
    }
    return false;
}

void TrackedFiles::pair_index_entries(git_index* index, const std::string& prefix) {
    std::size_t count = index ? git_index_entrycount(index) : 0;
    std::size_t at = 0;
    std::string below = prefix.empty() ? std::string() : prefix + "/";
    // No entry below the prefix: starting at the end leaves every file unpaired.
    if (index && !below.empty() && git_index_find_prefix(&at, index, below.c_str()) != 0)
        at = count;
    for (auto& file : m_files) {
        const git_index_entry* paired = nullptr;
        while (at < count) {
            const git_index_entry* candidate = git_index_get_byindex(index, at);
            // Past the project's entries: none is left to pair.
            if (std::strncmp(candidate->path, below.c_str(), below.size()) != 0) {
                at = count;
                break;
            }
            // An entry after this file waits for a later one, while one before it has no file in
            // HEAD's list and is skipped. With files a, c and entries a, b, c, b is passed over on
            // the way to c.
            int order = std::string_view(candidate->path + below.size()).compare(file.path);
            if (order > 0)
                break;
            // Moves on before the stage is tested, so a conflict's entries (stages 1 to 3) are
            // passed without pairing.
            ++at;
            if (order == 0 && GIT_INDEX_ENTRY_STAGE(candidate) == 0) {
                paired = candidate;
                break;
            }
        }
        // Set even when null, which clears a pairing left by an earlier call.
        file.indexed = paired;
    }
}

} // namespace quillora
