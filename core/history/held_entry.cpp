/*
 * Walks a project-relative path from an open root folder, opening one folder after another, to
 * tell whether the entry it names exists.
 */
#include "core/history/held_entry.hpp"

#include "core/projects/project_paths.hpp"
#include "platform/fs/folder.hpp"

#include <algorithm>
#include <optional>

namespace quillora {

Result<bool> entry_stands(const TreeWriter& opening, const std::filesystem::path& project,
                          const std::string& path) {
    TRY(resolve_project_path(opening, project, path));
    std::optional<Folder> folder(TRY(opening.root_folder()));
    std::string name;
    // For "a/b" the parts end at 1 and 3; an end equal to the path's size marks the last part, and
    // at then becomes 4, which stops the loop.
    for (std::size_t at = 0; at <= path.size();) {
        auto end = std::min(path.find('/', at), path.size());
        name.assign(path, at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        auto info = folder->info(name.c_str());
        if (!info)
            return false;
        // Tested before the return for the last part, so a link at the end is refused too.
        if (info->type == EntryType::Link)
            return failure(k_symlink_refused);
        if (end == path.size())
            return true;
        if (info->type != EntryType::Folder)
            return false;
        auto child = folder->open_folder(name.c_str());
        // Swapped for a link since it was looked at: refused as the link it is now.
        if (!child && child.error().ends_with(k_folder_link_text))
            return failure(k_symlink_refused);
        if (!child)
            return false;
        folder.reset();
        folder.emplace(std::move(*child));
    }
    return true; // the project folder itself
}

} // namespace quillora
