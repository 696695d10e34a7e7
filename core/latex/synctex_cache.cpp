#include "core/latex/synctex_cache.hpp"

#include "platform/runtime/thread_pool.hpp"

namespace quillora::synctex {

SynctexCache& SynctexCache::shared() {
    static auto* cache = new SynctexCache;
    return *cache;
}

namespace {

// The version of the file that a load read, when it read one: a success and a refusal of the
// content alike stand for that version.
template <class Loaded> std::optional<FileStamp> stamp_of_load(const Loaded& loaded) {
    if (loaded)
        return (*loaded)->stamp;
    return loaded.error().stamp;
}

} // namespace

SynctexCache::Loaded SynctexCache::find_or_load(const SourceFile& file) {
    std::optional<FileStamp> stamp = stamp_of(file.path);
    std::promise<Loaded> promise;
    for (;;) {
        std::shared_future<Loaded> known;
        std::uint64_t load = 0;
        {
            std::lock_guard lock(m_mutex);
            for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
                if (entry->path != file.path)
                    continue;
                m_entries.splice(m_entries.begin(), m_entries, entry);
                known = m_entries.front().result;
                load = m_entries.front().load;
                break;
            }
            if (!known.valid()) {
                // Nothing for this file: this call reads it, and later callers wait for it.
                m_entries.push_front(Entry{file.path, ++m_loads, promise.get_future().share()});
                if (m_entries.size() > k_capacity)
                    m_entries.pop_back();
                break;
            }
        }
        // Waited on outside the lock: a large file must not hold up lookups of other files.
        const Loaded& loaded = known.get();
        if (stamp && stamp_of_load(loaded) == stamp)
            return loaded;
        // A read that failed before the content was known, or an older version: drop that entry
        // (unless another caller already replaced it) and read the file again.
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.load == load; });
    }
    Loaded loaded = [&]() -> Loaded {
        try {
            auto text = read_source_text(file, m_max_text);
            if (!text)
                return std::unexpected(std::move(text.error()));
            // Both indexes together within the budget; the text is freed once they are built.
            // A refusal stands for this version of the file, as a success would.
            const ReadError too_large{ReadFailure::Read, std::string(k_synctex_too_large),
                                      text->stamp};
            // The index of boxes first: it costs more per record, so that a file built to cost
            // too much is refused after the fewer records.
            std::size_t budget = synctex_index_budget(text->text.size());
            auto line = std::make_shared<const LineIndex>(build_line_index(text->text, budget));
            if (line->over_budget)
                return std::unexpected(too_large);
            auto edit = std::make_shared<const EditIndex>(
                build_edit_index(text->text, budget - std::min(budget, line->cost())));
            if (edit->over_budget)
                return std::unexpected(too_large);
            auto parsed = std::make_shared<Parsed>();
            parsed->stamp = text->stamp;
            parsed->edit = std::move(edit);
            parsed->line = std::move(line);
            return parsed;
        } catch (const std::exception& error) {
            // The waiters must hear of it too, never of a promise left unkept.
            return std::unexpected(ReadError{ReadFailure::Read, error.what()});
        }
    }();
    promise.set_value(loaded);
    return loaded;
}

std::expected<std::shared_ptr<const EditIndex>, ReadError>
SynctexCache::edit_index(const SourceFile& file) {
    auto loaded = find_or_load(file);
    if (!loaded)
        return std::unexpected(loaded.error());
    return (*loaded)->edit;
}

std::expected<std::shared_ptr<const LineIndex>, ReadError>
SynctexCache::line_index(const SourceFile& file) {
    auto loaded = find_or_load(file);
    if (!loaded)
        return std::unexpected(loaded.error());
    return (*loaded)->line;
}

void SynctexCache::preload(const SourceFile& file) {
    (void)find_or_load(file);
}

void SynctexCache::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

void preload_build_synctex(const std::filesystem::path& build_folder, const std::string& stem) {
    auto file =
        find_source_file(build_folder / (stem + ".synctex.gz"), build_folder / (stem + ".synctex"));
    if (!file)
        return;
    (void)spawn([file = *file] { SynctexCache::shared().preload(file); });
}

} // namespace quillora::synctex
