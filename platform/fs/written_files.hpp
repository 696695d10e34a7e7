#pragma once

#include "platform/result.hpp"

#include <sys/types.h>
#include <utility>
#include <vector>

namespace quillora {

// The files a writer has put in place without flushing them, and their folders, so that one flush
// puts exactly these on disk (never what other programs left unwritten on the same file system).
// Each file noted starts its write-back at once; `flush` then waits for each file and each folder
// in turn. At most k_held files are held open: the next note flushes those first. Not
// thread-safe; moves with its owner.
class WrittenFiles {
  public:
    static constexpr std::size_t k_held = 256;

    WrittenFiles() = default;
    WrittenFiles(WrittenFiles&& other) noexcept
        : m_files(std::exchange(other.m_files, {})), m_folders(std::exchange(other.m_folders, {})) {
    }
    WrittenFiles& operator=(WrittenFiles&&) = delete;
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;
    ~WrittenFiles();

    // Notes the file `name` of the open folder `folder` (never through a link); one no longer
    // there (moved away meanwhile) is not this writer's to flush. Fails with the system's text.
    [[nodiscard]] Status note(int folder, const char* name);
    // Notes the file open as `file` (a second descriptor is kept) in the open folder `folder`.
    [[nodiscard]] Status note_open(int folder, int file);
    // Notes the open folder `folder` alone, whose entries changed (a removal, a move).
    [[nodiscard]] Status note_folder(int folder);

    // Puts every file noted since the last flush, with the folders that name them, on disk, and
    // forgets them. Fails with the system's text of the first failure.
    [[nodiscard]] Status flush();

  private:
    Status hold_folder(int folder);
    Status make_room();
    void hold_file(int file);
    struct HeldFolder {
        int handle = -1;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<int> m_files;
    std::vector<HeldFolder> m_folders;
};

} // namespace quillora
