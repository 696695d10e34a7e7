#include "core/latex/synctex_cache.hpp"

#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/runtime/free_memory.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <algorithm>

namespace quillora::synctex {

SynctexCache& SynctexCache::shared() {
    static auto* cache = new SynctexCache;
    return *cache;
}

namespace {

// The version of the file that a load read, when it read one: a success and a refusal of the
// content alike stand for that version.
// What the inputs resolved from a file's boxes may hold beside a quarter of its line index.
constexpr std::size_t k_resolve_allowance = std::size_t{1} << 20;

template <class Loaded> std::optional<FileStamp> stamp_of_load(const Loaded& loaded) {
    if (loaded)
        return (*loaded)->stamp;
    return loaded.error().stamp;
}

std::function<void(const std::filesystem::path&)>& load_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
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

// The size a gzip file states for its text (its trailer's last four bytes, the size modulo 2^32),
// when it is a regular file long enough to hold a trailer. A text that differs from it fails
// to decode (zlib checks the trailer), or is past the limit.
std::optional<std::size_t> gzip_stated_size(const SourceFile& file) {
    // A file read through its folder's opening is looked at only while it is a file itself.
    if (file.links() == Links::NoFollow) {
        auto own = file_info(file.read_path(), Links::NoFollow);
        if (!own || own->type != EntryType::File)
            return std::nullopt;
    }
    auto tail = read_regular_file_tail(file.read_path(), 4, 18);
    if (!tail)
        return std::nullopt;
    return std::size_t{(*tail)[0]} | (std::size_t{(*tail)[1]} << 8) |
           (std::size_t{(*tail)[2]} << 16) | (std::size_t{(*tail)[3]} << 24);
}

// The longest text whose indexes a reservation of `bytes` covers.
std::size_t text_covered_by(std::size_t bytes) {
    constexpr std::size_t k_fixed = synctex_index_budget(0);
    return bytes > k_fixed ? (bytes - k_fixed) / 2 : 0;
}

} // namespace

SynctexCache::Loaded SynctexCache::load(const SourceFile& file, const ShutdownCheck& stop,
                                        MemoryBudget::Charge charge, bool& outgrown) {
    const ReadError stopped{ReadFailure::Stopped, k_shutting_down};
    // What a load builds and frees on the way (the whole of a refused or stopped one, the maps
    // of any) goes back to the system once it ends, not to this worker's arena.
    const ReleaseFreeMemoryOnExit release;
    try {
        // A gzip file's text is decoded only as far as its reservation covers: its trailer may
        // state less than it holds.
        const std::size_t ceiling = file.compression == Compression::Gzip
                                        ? std::min(m_max_text, text_covered_by(charge.bytes()))
                                        : m_max_text;
        auto text = read_source_text(file, ceiling, stop);
        if (!text && ceiling < m_max_text && text.error().text == k_synctex_too_large) {
            outgrown = true;
            return std::unexpected(std::move(text.error()));
        }
        if (!text)
            return std::unexpected(std::move(text.error()));
        // Both indexes together within the budget; the text is freed once they are built.
        // A refusal stands for this version of the file, as a success would.
        const ReadError too_large{ReadFailure::Read, std::string(k_synctex_too_large), text->stamp};
        // Within what was reserved: a file replaced by a longer one since the reservation is
        // given more room when the budget has it, or else kept to the reservation.
        std::size_t budget = synctex_index_budget(text->text.size());
        if (budget > charge.bytes())
            if (auto more = m_budget.try_reserve(budget - charge.bytes()))
                charge.absorb(std::move(*more));
        budget = std::min(budget, charge.bytes());
        // The index of boxes first: it costs more per record, so that a file built to cost
        // too much is refused after the fewer records.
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
        // The inputs resolved from its boxes get what is left of the file's budget, up to an
        // allowance that real files never need more than: a folder's names and paths.
        line.resolve_budget =
            std::min(budget - std::min(budget, edit.cost()), line.cost() / 4 + k_resolve_allowance);
        std::string().swap(text->text);
        // Freed with the last index handed out, and its memory handed back then.
        std::shared_ptr<Parsed> parsed(new Parsed, [](Parsed* gone) {
            delete gone;
            release_free_memory();
        });
        // What the indexes hold, and what the inputs resolved later may add, stays counted.
        charge.shrink_to(edit.cost() + line.cost() + line.resolve_budget);
        parsed->charge = std::move(charge);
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

std::list<SynctexCache::Entry> SynctexCache::drop_oldest_loaded_locked() {
    std::list<Entry> dropped;
    for (auto entry = m_entries.rbegin(); entry != m_entries.rend(); ++entry) {
        if (held_by(*entry) == 0)
            continue;
        dropped.splice(dropped.end(), m_entries, std::prev(entry.base()));
        break;
    }
    return dropped;
}

std::size_t SynctexCache::expected_text(const SourceFile& file,
                                        const std::optional<FileStamp>& stamp) const {
    std::optional<std::size_t> stated;
    if (file.compression == Compression::Plain && stamp)
        stated = static_cast<std::size_t>(std::min<std::uintmax_t>(stamp->size, m_max_text));
    else if (file.compression == Compression::Gzip)
        stated = gzip_stated_size(file);
    return std::min(stated.value_or(m_max_text), m_max_text);
}

std::expected<MemoryBudget::Charge, ReadError>
SynctexCache::reserve_for_load(std::size_t text, const ShutdownCheck& stop, Deadline give_up) {
    const std::size_t bytes = synctex_index_budget(text);
    for (;;) {
        // Read before looking for a file to let go: a load that ends after the look wakes the
        // wait below.
        const std::uint64_t seen = m_budget.wakes();
        if (auto charge = m_budget.try_reserve(bytes))
            return std::move(*charge);
        std::list<Entry> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped = drop_oldest_loaded_locked();
        }
        if (!dropped.empty())
            continue; // freed here, outside the lock; its charge goes with its last holder
        // Nothing kept to let go: the room is held by loads under way and by lookups that hold
        // a file. It comes back when they end, and a load that ends leaves a file to let go.
        if (auto charge = m_budget.reserve(bytes, stop, give_up, seen))
            return std::move(*charge);
        if (stop.raised())
            return std::unexpected(ReadError{ReadFailure::Stopped, k_shutting_down});
        if (std::chrono::steady_clock::now() >= give_up)
            return std::unexpected(
                ReadError{ReadFailure::Read, std::string(k_synctex_budget_busy)});
    }
}

SynctexCache::Loaded SynctexCache::find_or_load(const SourceFile& file, const ShutdownCheck& stop) {
    // One wait in all, for the loads of others and for room, whatever they are.
    const Deadline give_up = std::chrono::steady_clock::now() + k_synctex_budget_wait;
    std::optional<FileStamp> stamp = stamp_of(file);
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
        // Waited on outside the lock: a large file must not hold up lookups of other files. The
        // end of every load wakes the wait; the stop and the deadline end it.
        for (;;) {
            const std::uint64_t seen = m_budget.wakes();
            if (known.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                break;
            if (m_budget.wait_for_wake(seen, stop, give_up))
                continue;
            if (stop.raised())
                return std::unexpected(ReadError{ReadFailure::Stopped, k_shutting_down});
            if (std::chrono::steady_clock::now() >= give_up)
                return std::unexpected(
                    ReadError{ReadFailure::Read, std::string(k_synctex_budget_busy)});
        }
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
    auto charge = reserve_for_load(expected_text(file, stamp), stop, give_up);
    if (charge && load_hook())
        load_hook()(file.path);
    bool outgrown = false;
    Loaded loaded =
        charge ? load(file, stop, std::move(*charge), outgrown) : std::unexpected(charge.error());
    if (outgrown) {
        // The gzip text is longer than its trailer says: what was decoded is gone with the first
        // reservation, and the file is read again under one that covers the limit.
        m_budget.wake_waiters();
        charge = reserve_for_load(m_max_text, stop, give_up);
        outgrown = false;
        loaded = charge ? load(file, stop, std::move(*charge), outgrown)
                        : std::unexpected(charge.error());
    }
    promise.set_value(loaded);
    // A load that waits for room may let this file go now.
    m_budget.wake_waiters();
    std::list<Entry> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (!loaded && (loaded.error().kind == ReadFailure::Stopped || !charge)) {
            // A stopped load, or one that found no room, stands for nothing: the next lookup
            // reads the file again.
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

void set_synctex_load_hook(std::function<void(const std::filesystem::path&)> hook) {
    load_hook() = std::move(hook);
}

std::optional<std::move_only_function<void()>>
held_synctex_preload(Folder folder, const std::filesystem::path& build_folder,
                     const std::string& stem, const ShutdownCheck& stop) {
    auto held = std::make_shared<Folder>(std::move(folder));
    auto file = find_held_source_file(*held, build_folder, stem);
    if (!file)
        return std::nullopt;
    return std::move_only_function<void()>(
        [held, file = *file, stop] { SynctexCache::shared().preload(file, stop); });
}

} // namespace quillora::synctex
