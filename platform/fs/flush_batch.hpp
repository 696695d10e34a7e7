#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace quillora {

// What a flush put on disk: a file noted, or a folder.
enum class FlushedEntry { File, Folder };

// Files written without a flush (Flush::Later) that must all be on disk before a record that
// names them is written, put there together: each file starts its write-back when it is noted,
// and `flush` waits for the files on a few threads at once, then for the folders holding them.
// Only what was noted is waited for, never the whole file system, so what other programs left
// unwritten never delays it. Thread-safe: `note` and `note_folder` may be called from several
// threads at once; `flush` from one thread once the notes are done.
class FlushBatch {
  public:
    // Notes the file `path` (a link there is not followed, and then not noted) and starts its
    // write-back; its folder is noted too. Fails with the system's text when it cannot be opened.
    [[nodiscard]] Status note(const std::filesystem::path& path);
    // The same without its folder: a temporary whose name does not count, renamed once flushed.
    [[nodiscard]] Status note_without_folder(const std::filesystem::path& path);
    // Notes the folder `folder` alone, whose entries changed (a file linked or moved into it).
    void note_folder(const std::filesystem::path& folder);

    // Whether nothing is noted since the last flush.
    [[nodiscard]] bool empty() const;

    // Puts every file noted since the last flush on disk, then every folder noted, and forgets
    // them. Once all are on disk, `flushed` (when given) is called on the caller's thread with
    // each file, then each folder. Fails with "<path>: <system text>" of the first failure; the
    // notes are forgotten either way.
    using Flushed = std::function<void(const std::filesystem::path&, FlushedEntry)>;
    [[nodiscard]] Status flush(const Flushed& flushed = nullptr);

  private:
    mutable std::mutex m_lock;
    std::vector<std::filesystem::path> m_files;
    std::set<std::filesystem::path> m_folders;
};

} // namespace quillora
