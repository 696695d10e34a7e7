#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <mutex>
#include <string_view>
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

    // The canonical form of the page's `path` when it lies inside an allowed folder; otherwise
    // "forbidden path: <path>". ".." is applied to the text, then every link is resolved, so a
    // link is judged by where it leads. Relative paths and paths holding a NUL are refused.
    [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view path) const;

    // Like resolve, but for operations on the entry itself (remove, rename): the entry's folder
    // in canonical form joined with its own name, so that a link is acted on, not its target.
    [[nodiscard]] Result<std::filesystem::path> resolve_entry(std::string_view path) const;

  private:
    bool allows_canonical(const std::filesystem::path& resolved) const;

    struct Entry {
        std::filesystem::path folder;
        ScopeDepth depth;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace quillora
