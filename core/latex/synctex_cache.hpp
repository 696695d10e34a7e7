#pragma once

#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_source.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace quillora::synctex {

// The parsed form of the SyncTeX files read last, so that the clicks after a build do not read
// and parse the whole file again. An entry is used only while the file on disk still has the
// size, modification time and identity it had when it was read; otherwise the file is read
// again. Keeps the few most recent files. Thread-safe.
class SynctexCache {
  public:
    static constexpr std::size_t k_capacity = 4;

    // The cache the lookups share.
    static SynctexCache& shared();

    // The index of the file's current version: from memory, or read and parsed now. Blocks.
    [[nodiscard]] std::expected<std::shared_ptr<const EditIndex>, ReadError>
    edit_index(const SourceFile& file);
    [[nodiscard]] std::expected<std::shared_ptr<const LineIndex>, ReadError>
    line_index(const SourceFile& file);

    // Reads and parses the SyncTeX file of a build that just registered its outputs (the
    // compressed file, else the plain one) on the pool, so that the first lookup after the build
    // finds it parsed. Returns at once with the work's handle, which callers normally drop;
    // holds no compile permit. A later call for the same file replaces a preparation that has
    // not started. A file that cannot be read is left to the lookup, which reports it.
    Task<void> prepare(const std::filesystem::path& compressed, const std::filesystem::path& plain);

    // Forgets every entry (for tests and benchmarks).
    void clear();

  private:
    template <class Index> struct Entry {
        std::filesystem::path path;
        FileStamp stamp;
        std::shared_ptr<const Index> index;
    };
    template <class Index, class Build>
    std::expected<std::shared_ptr<const Index>, ReadError>
    find_or_load(std::list<Entry<Index>>& entries, const SourceFile& file, Build build);

    std::mutex m_mutex;
    std::map<std::filesystem::path, std::uint64_t> m_preparations; // latest request per file
    std::list<Entry<EditIndex>> m_edit_entries;
    std::list<Entry<LineIndex>> m_line_entries;
};

} // namespace quillora::synctex
