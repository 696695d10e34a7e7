#pragma once

#include "core/latex/synctex_edit.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_source.hpp"

#include <expected>
#include <list>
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
    std::list<Entry<EditIndex>> m_edit_entries;
    std::list<Entry<LineIndex>> m_line_entries;
};

} // namespace quillora::synctex
