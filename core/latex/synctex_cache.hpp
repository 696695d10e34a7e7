#pragma once

#include "core/latex/synctex_budget.hpp"
#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_source.hpp"

#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace quillora::synctex {

// The parsed form of the SyncTeX files read last, so that the clicks after a build do not read
// and parse the whole file again. A file is read once and both of its indexes are built; an
// entry is used only while the file on disk still has the size, modification time and identity
// it had when it was read, otherwise the file is read again. A lookup that arrives while the same
// file is being parsed (by `preload` after a build) waits for that parse instead of starting its
// own. Keeps the few most recent files. A text longer than the limit (k_max_synctex_text for the
// shared cache), or one whose indexes would cost more than synctex_index_budget, fails to load
// with k_synctex_too_large. Such a refusal, and a content that is not gzip or UTF-8, is kept for
// the version of the file like a success: the lookups after it fail at once, without reading the
// file again. A file that could not be read at all is read again by the next lookup.
//
// One budget holds the memory of every file of the cache, loading or loaded: before it reads a
// file, a load reserves what its indexes may cost (the budget of the file's size; for a gzip
// file, of the size its trailer states, and the text is decoded only as far as that covers: a
// text that goes on past it is dropped and read again under a reservation of the limit), letting
// go of the least recently used files to make room and waiting for the room otherwise. A lookup
// waits k_synctex_budget_wait at most in all, for other loads of its file and for room together,
// and never past the shutdown. Once built, the reservation shrinks to what the indexes hold, and it
// stays counted until the last holder of the parsed file lets it go, also after the cache dropped
// it. Thread-safe.
class SynctexCache {
  public:
    static constexpr std::size_t k_capacity = 4;

    // What the indexes of the files kept may hold together: the budget of one file at the limit.
    explicit SynctexCache(std::size_t max_text = k_max_synctex_text)
        : SynctexCache(max_text, synctex_index_budget(max_text)) {}
    SynctexCache(std::size_t max_text, std::size_t total_budget)
        : m_max_text(max_text), m_total_budget(total_budget), m_budget(total_budget) {}

    // The cache the lookups share. Never destroyed, so a preload still running at exit is safe.
    static SynctexCache& shared();

    // The index of the file's current version: from memory, or read and parsed now. Blocks.
    [[nodiscard]] std::expected<std::shared_ptr<const EditIndex>, ReadError>
    edit_index(const SourceFile& file, const ShutdownCheck& stop = {});
    [[nodiscard]] std::expected<std::shared_ptr<const LineIndex>, ReadError>
    line_index(const SourceFile& file, const ShutdownCheck& stop = {});

    // Reads and parses the file's current version unless it is in memory already. Blocks; called
    // on a worker right after a build, so that the first click finds the file parsed. A failure
    // is left for the lookup to report.
    void preload(const SourceFile& file, const ShutdownCheck& stop = {});

    // What the files kept hold now, in bytes (their indexes and resolved inputs).
    std::size_t held_bytes();

    // Forgets every entry (for tests and benchmarks).
    void clear();

    // The budget of the loads and the files kept (for tests and benchmarks).
    const MemoryBudget& budget() const { return m_budget; }

  private:
    struct Parsed {
        // Given back last, once the indexes are freed.
        MemoryBudget::Charge charge;
        FileStamp stamp;
        std::shared_ptr<const EditIndex> edit;
        std::shared_ptr<const LineIndex> line;
    };
    using Loaded = std::expected<std::shared_ptr<const Parsed>, ReadError>;
    struct Entry {
        std::filesystem::path path;
        std::uint64_t load = 0; // which read of the file this is
        std::shared_future<Loaded> result;
    };

    using Deadline = std::chrono::steady_clock::time_point;
    Loaded find_or_load(const SourceFile& file, const ShutdownCheck& stop);
    // Reads and parses the file within `charge`. A gzip text longer than the charge covers (its
    // trailer stated less) sets `outgrown` and fails, having freed what it decoded.
    Loaded load(const SourceFile& file, const ShutdownCheck& stop, MemoryBudget::Charge charge,
                bool& outgrown);
    // The text a load of `file` is expected to hold: the plain file's size, the size a gzip
    // file's trailer states, the limit when neither is known; never more than the limit.
    std::size_t expected_text(const SourceFile& file, const std::optional<FileStamp>& stamp) const;
    // Reserves what the indexes of a text of `text` bytes may cost, making room as the class
    // comment says, waiting at most until `give_up`.
    std::expected<MemoryBudget::Charge, ReadError>
    reserve_for_load(std::size_t text, const ShutdownCheck& stop, Deadline give_up);
    // Drops the least recently used loaded file; nothing when none is left.
    std::list<Entry> drop_oldest_loaded_locked();
    // Drops the least recently used loaded files while they hold more than the budget together,
    // except the most recent. The caller frees the dropped entries outside the lock.
    std::list<Entry> over_budget_locked();

    const std::size_t m_max_text;
    const std::size_t m_total_budget;
    std::mutex m_mutex;
    std::list<Entry> m_entries;
    std::uint64_t m_loads = 0;
    MemoryBudget m_budget;
};

// Installs a hook that every load calls with the file's path once its memory is reserved, before
// it reads the file (tests only; null removes it).
void set_synctex_load_hook(std::function<void(const std::filesystem::path&)> hook);

// How long a load waits for room in the budget before it gives up with k_synctex_budget_busy.
inline constexpr std::chrono::seconds k_synctex_budget_wait{60};
inline constexpr std::string_view k_synctex_budget_busy =
    "SyncTeX memory is taken by other files being read; try again";

// The `preload` of the build's SyncTeX file (<stem>.synctex.gz, else <stem>.synctex) in the
// build folder held open as `folder` (whose path is `build_folder`), as a job for a worker; none
// when the folder holds no such file. The file is found now and read through that opening, held
// until the job ends. The preload ends early once `stop` is raised.
std::optional<std::move_only_function<void()>>
held_synctex_preload(Folder folder, const std::filesystem::path& build_folder,
                     const std::string& stem, const ShutdownCheck& stop = {});

} // namespace quillora::synctex
