#include "core/history/tracked_files.hpp"

#include <cstring>

namespace quillora {

TrackedFiles::TrackedFiles(HeadFiles head) : m_head(std::move(head)) {
    const auto& files = m_head.files();
    m_files.reserve(files.size());
    m_lookup.reserve(files.size());
    for (const auto& file : files)
        m_files.push_back(File{file.path, &file});
    for (auto& file : m_files)
        m_lookup.emplace(file.path, &file);
}

TrackedFiles::File* TrackedFiles::find(std::string_view path) const {
    auto found = m_lookup.find(path);
    return found == m_lookup.end() ? nullptr : found->second;
}

void TrackedFiles::pair_index_entries(git_index* index, const std::string& prefix) {
    std::size_t count = index ? git_index_entrycount(index) : 0;
    std::size_t at = 0;
    std::string below = prefix.empty() ? std::string() : prefix + "/";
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
            int order = std::string_view(candidate->path + below.size()).compare(file.path);
            if (order > 0)
                break;
            ++at;
            if (order == 0 && GIT_INDEX_ENTRY_STAGE(candidate) == 0) {
                paired = candidate;
                break;
            }
        }
        file.indexed = paired;
    }
}

} // namespace quillora
