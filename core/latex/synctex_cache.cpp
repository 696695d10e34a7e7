#include "core/latex/synctex_cache.hpp"

namespace quillora::synctex {

SynctexCache& SynctexCache::shared() {
    static SynctexCache cache;
    return cache;
}

template <class Index, class Build>
std::expected<std::shared_ptr<const Index>, ReadError>
SynctexCache::find_or_load(std::list<Entry<Index>>& entries, const SourceFile& file, Build build) {
    std::optional<FileStamp> stamp = stamp_of(file.path);
    {
        std::lock_guard lock(m_mutex);
        for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
            if (entry->path != file.path)
                continue;
            if (stamp && entry->stamp == *stamp) {
                entries.splice(entries.begin(), entries, entry);
                return entries.front().index;
            }
            entries.erase(entry);
            break;
        }
    }
    // Read and parse outside the lock: a large file must not hold up lookups of other files.
    auto text = read_source_text(file);
    if (!text)
        return std::unexpected(std::move(text.error()));
    auto index = std::make_shared<const Index>(build(text->text));
    std::lock_guard lock(m_mutex);
    std::erase_if(entries, [&](const Entry<Index>& entry) { return entry.path == file.path; });
    entries.push_front(Entry<Index>{file.path, text->stamp, index});
    if (entries.size() > k_capacity)
        entries.pop_back();
    return index;
}

std::expected<std::shared_ptr<const EditIndex>, ReadError>
SynctexCache::edit_index(const SourceFile& file) {
    return find_or_load(m_edit_entries, file, build_edit_index);
}

std::expected<std::shared_ptr<const LineIndex>, ReadError>
SynctexCache::line_index(const SourceFile& file) {
    return find_or_load(m_line_entries, file, build_line_index);
}

void SynctexCache::clear() {
    std::lock_guard lock(m_mutex);
    m_edit_entries.clear();
    m_line_entries.clear();
}

} // namespace quillora::synctex
