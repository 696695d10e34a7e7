#include "core/latex/synctex_cache.hpp"

#include "platform/runtime/free_memory.hpp"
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

// What an entry's parsed file holds now; nothing while it loads or when it failed.
template <class Entry> std::size_t held_by(const Entry& entry) {
    if (entry.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return 0;
    const auto& loaded = entry.result.get();
    if (!loaded)
        return 0;
    return (*loaded)->edit->cost() + (*loaded)->line->cost() + (*loaded)->line->resolved_cost();
}

} // namespace

SynctexCache::Loaded SynctexCache::load(const SourceFile& file, const ShutdownCheck& stop) const {
    const ReadError stopped{ReadFailure::Stopped, k_shutting_down};
    // What a load builds and frees on the way (the whole of a refused or stopped one, the maps
    // of any) goes back to the system once it ends, not to this worker's arena.
    struct ReleaseOnExit {
        ReleaseOnExit() = default;
        ReleaseOnExit(const ReleaseOnExit&) = delete;
        ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
        ~ReleaseOnExit() { release_free_memory(); }
    } release;
    try {
        auto text = read_source_text(file, m_max_text, stop);
        if (!text)
            return std::unexpected(std::move(text.error()));
        // Both indexes together within the budget; the text is freed once they are built.
        // A refusal stands for this version of the file, as a success would.
        const ReadError too_large{ReadFailure::Read, std::string(k_synctex_too_large), text->stamp};
        // The index of boxes first: it costs more per record, so that a file built to cost
        // too much is refused after the fewer records.
        std::size_t budget = synctex_index_budget(text->text.size());
        LineIndex line = build_line_index(text->text, budget, stop);
        if (line.stopped)
            return std::unexpected(stopped);
        if (line.over_budget)
            return std::unexpected(too_large);
        budget -= std::min(budget, line.cost());
        EditIndex edit = build_edit_index(text->text, budget, stop);
        if (edit.stopped)
            return std::unexpected(stopped);
        if (edit.over_budget)
            return std::unexpected(too_large);
        // What is left of the file's budget is for the inputs resolved from its boxes.
        line.resolve_budget = budget - std::min(budget, edit.cost());
        std::string().swap(text->text);
        // Freed with the last index handed out, and its memory handed back then.
        std::shared_ptr<Parsed> parsed(new Parsed, [](Parsed* gone) {
            delete gone;
            release_free_memory();
        });
        parsed->stamp = text->stamp;
        parsed->edit = std::make_shared<const EditIndex>(std::move(edit));
        parsed->line = std::make_shared<const LineIndex>(std::move(line));
        return parsed;
    } catch (const std::exception& error) {
        // The waiters must hear of it too, never of a promise left unkept.
        return std::unexpected(ReadError{ReadFailure::Read, error.what()});
    }
}

std::list<SynctexCache::Entry> SynctexCache::over_budget_locked() {
    std::list<Entry> dropped;
    std::size_t held = 0;
    for (auto entry = m_entries.begin(); entry != m_entries.end();) {
        std::size_t cost = held_by(*entry);
        if (entry != m_entries.begin() && cost > m_total_budget - std::min(held, m_total_budget)) {
            auto next = std::next(entry);
            dropped.splice(dropped.end(), m_entries, entry);
            entry = next;
            continue;
        }
        held += cost;
        ++entry;
    }
    return dropped;
}

SynctexCache::Loaded SynctexCache::find_or_load(const SourceFile& file, const ShutdownCheck& stop) {
    std::optional<FileStamp> stamp = stamp_of(file.path);
    std::promise<Loaded> promise;
    std::uint64_t own_load = 0;
    for (;;) {
        std::shared_future<Loaded> known;
        std::uint64_t load = 0;
        std::list<Entry> dropped; // freed outside the lock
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
                own_load = ++m_loads;
                m_entries.push_front(Entry{file.path, own_load, promise.get_future().share()});
                if (m_entries.size() > k_capacity)
                    dropped.splice(dropped.end(), m_entries, std::prev(m_entries.end()));
                break;
            }
            dropped = over_budget_locked();
        }
        // Waited on outside the lock: a large file must not hold up lookups of other files.
        const Loaded& loaded = known.get();
        if (stamp && stamp_of_load(loaded) == stamp)
            return loaded;
        if (stop.raised())
            return std::unexpected(ReadError{ReadFailure::Stopped, k_shutting_down});
        // A read that failed before the content was known (or was stopped), or an older
        // version: drop that entry (unless another caller already replaced it) and read the file
        // again.
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.load == load; });
    }
    Loaded loaded = load(file, stop);
    promise.set_value(loaded);
    std::list<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (!loaded && loaded.error().kind == ReadFailure::Stopped) {
            // A stopped load stands for nothing: the next lookup reads the file again.
            std::erase_if(m_entries, [&](const Entry& entry) { return entry.load == own_load; });
        }
        dropped = over_budget_locked();
    }
    return loaded;
}

std::expected<std::shared_ptr<const EditIndex>, ReadError>
SynctexCache::edit_index(const SourceFile& file, const ShutdownCheck& stop) {
    auto loaded = find_or_load(file, stop);
    if (!loaded)
        return std::unexpected(loaded.error());
    // Shares the ownership of the whole parsed file, whose release hands its memory back.
    return std::shared_ptr<const EditIndex>(*loaded, (*loaded)->edit.get());
}

std::expected<std::shared_ptr<const LineIndex>, ReadError>
SynctexCache::line_index(const SourceFile& file, const ShutdownCheck& stop) {
    auto loaded = find_or_load(file, stop);
    if (!loaded)
        return std::unexpected(loaded.error());
    return std::shared_ptr<const LineIndex>(*loaded, (*loaded)->line.get());
}

void SynctexCache::preload(const SourceFile& file, const ShutdownCheck& stop) {
    (void)find_or_load(file, stop);
}

std::size_t SynctexCache::held_bytes() {
    std::lock_guard lock(m_mutex);
    std::size_t held = 0;
    for (const Entry& entry : m_entries)
        held += held_by(entry);
    return held;
}

void SynctexCache::clear() {
    std::list<Entry> dropped;
    std::lock_guard lock(m_mutex);
    dropped.splice(dropped.end(), m_entries);
}

void preload_build_synctex(const std::filesystem::path& build_folder, const std::string& stem,
                           const ShutdownCheck& stop) {
    auto file =
        find_source_file(build_folder / (stem + ".synctex.gz"), build_folder / (stem + ".synctex"));
    if (!file)
        return;
    (void)spawn([file = *file, stop] { SynctexCache::shared().preload(file, stop); });
}

} // namespace quillora::synctex
