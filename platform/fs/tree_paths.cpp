/*
 * Splits relative paths into folder and name, and groups paths by that folder to clear the
 * temporaries beside them.
 */
#include "platform/fs/tree_paths.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/stray_temporaries.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

namespace quillora {

std::pair<std::string, std::string> split_relative_path(const std::string& path) {
    // Empty and "." components name nothing, as for the path rules.
    std::string folder;
    std::string name;
    for (std::size_t start = 0; start <= path.size();) {
        auto end = std::min(path.find('/', start), path.size());
        auto component = std::string_view(path).substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        // A kept component is the name until another follows, then it joins the folder: "a//b/./c"
        // gives "a/b" and "c", "a/" gives "" and "a".
        if (!name.empty())
            folder += (folder.empty() ? "" : "/") + name;
        name.assign(component);
    }
    return {std::move(folder), std::move(name)};
}

void remove_temporaries_beside(TreeWriter& writer, const std::vector<std::string>& paths) {
    std::map<std::string, std::set<std::string>> stems_by_folder;
    for (const auto& path : paths) {
        auto [folder, name] = split_relative_path(path);
        // Temporaries carry the stem, without the last extension: for "a.tar.gz" the stem is
        // "a.tar".
        stems_by_folder[folder].insert(std::filesystem::path(name).stem().native());
    }
    for (const auto& [folder, stems] : stems_by_folder) {
        // This changes the writer's current folder, so a caller has to enter its own again
        // afterwards.
        auto entered = writer.enter_existing(folder);
        if (!entered || !*entered)
            continue;
        if (auto opened = writer.current_folder())
            remove_atomic_temporaries_of(*opened, stems);
    }
}

} // namespace quillora
