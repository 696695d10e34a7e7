#pragma once

#include "platform/result.hpp"

#include <dirent.h>
#include <filesystem>

namespace quillora {

// Creates a folder with every missing parent; nothing when it exists. Fails with the system's
// text.

// Reads the entries of one folder, "." and ".." left out, and closes it when released.
// Move-only; one thread at a time.
class FolderReader {
  public:
    // Opens the folder (a link to a folder is followed); fails with the system's text.
    [[nodiscard]] static Result<FolderReader> open(const std::filesystem::path& folder);
    // Takes over an open folder descriptor, which is closed also when this fails.
    [[nodiscard]] static Result<FolderReader> adopt(int fd);

    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;
    FolderReader(FolderReader&& other) noexcept
        : m_folder(std::exchange(other.m_folder, nullptr)) {}
    FolderReader& operator=(FolderReader&&) = delete;
    ~FolderReader();

    // The next entry; null at the end; the system's text when reading fails. The entry stays
    // valid until the next call.
    [[nodiscard]] Result<const dirent*> next();

    // The folder's descriptor, for *at calls relative to it.
    int fd() const { return ::dirfd(m_folder); }

  private:
    explicit FolderReader(DIR* folder) : m_folder(folder) {}
    DIR* m_folder;
};

} // namespace quillora
