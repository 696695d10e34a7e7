#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

namespace quillora {

enum class ScopeDepth {
    FolderOnly, // the folder itself and its direct entries
    Recursive,  // the folder and everything below it
};

// The folders the page's file-system facility may use. Folders are kept in canonical form and a
// path is checked after canonicalisation, so ".." and symbolic links cannot lead out of an
// allowed folder. Thread-safe; entries stay until the process ends.
class FileScope {
  public:
    // Adds a folder the application owns; it need not exist yet (it is kept as given when it
    // cannot be canonicalised).
    void allow_application_folder(const std::filesystem::path& folder, ScopeDepth depth);

    // Adds a project folder with everything below it. Accepts only an existing directory that
    // is not the file-system root; otherwise fails with the reason.
    [[nodiscard]] Status allow_project_directory(const std::string& root);

    // Whether `path` (absolute) lies inside an allowed folder once canonicalised. A path that
    // does not exist yet is judged by its nearest existing parent.
    bool allows(const std::filesystem::path& path) const;

  private:
    struct Entry {
        std::filesystem::path folder;
        ScopeDepth depth;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace quillora
