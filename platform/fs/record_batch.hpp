#pragma once

#include "platform/fs/flush_batch.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <vector>

namespace quillora {

// Several small records (files each replaced whole, as write_file_atomic replaces one), put on
// disk together, so that a command that changes several pays for one flush instead of one each.
// Each record is staged (stage_record, path_writes.hpp): its content goes to a temporary beside
// it, not flushed. `place` then flushes every staged temporary at once, together with the files
// noted in `files()` (the files the records name, such as review blobs), and only then gives the
// records their names, in the order they were staged; `flush_names` puts those names on disk
// with one flush of each folder holding them. So a record's content is on disk before its name,
// a file it names is on disk before it is named, and a record staged after another that it names
// is named after it. A kill at any moment leaves each record whole, old or new. Not thread-safe,
// except `files().note`, as FlushBatch.
class RecordBatch {
  public:
    // Called once a record has its name (after its rename), on the thread that placed it.
    using Named = std::function<void()>;

    RecordBatch() = default;
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;
    // Removes the temporaries of the records staged and not placed.
    ~RecordBatch();

    // The other files to flush with the records, noted by their writers before `place`.
    FlushBatch& files() { return m_files; }

    // Whether a record is staged and not yet placed.
    [[nodiscard]] bool has_staged() const { return !m_staged.empty(); }

    // Flushes the files noted and every staged temporary together (FlushBatch::flush, which calls
    // `flushed` with each file and folder noted in `files()`, never with a temporary), then
    // renames each temporary over its record in the order staged, calling its `named`. Fails with
    // the system's text: when the flush fails no record is renamed, when a rename fails the
    // records before it keep their new content; the temporaries not renamed are removed either
    // way.
    [[nodiscard]] Status place(const FlushBatch::Flushed& flushed = nullptr);

    // Flushes once each folder that a record was named in by `place` since the last call, all at
    // once: the records' names are on disk when it returns. Safe on another thread than the one
    // that placed them, once `place` has returned. Fails with "<folder>: <system text>".
    [[nodiscard]] Status flush_names();

    // `place`, then `flush_names`.
    [[nodiscard]] Status commit(const FlushBatch::Flushed& flushed = nullptr);

  private:
    // How stage_record (path_writes.hpp, which alone offers writes by path) adds a record.
    friend struct RecordStaging;

    struct Staged {
        std::filesystem::path temporary;
        std::filesystem::path target;
        // The descriptor that marks the temporary as a write in progress (or -1).
        int held = -1;
        Named named;
    };
    // Removes the temporaries of m_staged from `from` on and forgets every staged record.
    void abandon(std::size_t from);

    FlushBatch m_files;
    std::vector<Staged> m_staged;
    std::set<std::filesystem::path> m_named_folders;
};

// What a record batch has put on disk, in order: each file noted and each record's content once
// flushed (a record by its own path), each record once named, each folder once its names are
// flushed.
enum class RecordBatchStep { FileFlushed, RecordFlushed, RecordNamed, NamesFlushed };
// Installs a hook called with each step and its path, on the thread that took it (tests only;
// null removes it). Not thread-safe: set it before records are stored.
void set_record_batch_hook(std::function<void(RecordBatchStep, const std::filesystem::path&)> hook);

} // namespace quillora
