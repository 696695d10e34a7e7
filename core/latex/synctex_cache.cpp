#include "core/latex/synctex_cache.hpp"

namespace quillora::synctex {

SynctexCache& SynctexCache::shared() {
    // Never destroyed: a preparation may still run on the pool at process exit.
    static SynctexCache* cache = new SynctexCache();
    return *cache;
}

Task<void> SynctexCache::prepare(const std::filesystem::path& compressed,
                                 const std::filesystem::path& plain) {
    std::uint64_t request = 0;
    {
        std::lock_guard lock(m_mutex);
        request = ++m_preparations[compressed];
    }
    return spawn([this, compressed, plain, request] {
        {
            std::lock_guard lock(m_mutex);
            if (m_preparations[compressed] != request)
                return; // a newer build asked meanwhile
        }
        auto file = find_source_file(compressed, plain);
        if (!file)
            return;
        (void)edit_index(*file);
        (void)line_index(*file);
    });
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
