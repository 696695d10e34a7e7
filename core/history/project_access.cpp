#include "core/history/project_access.hpp"

#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"

namespace quillora {

Result<std::filesystem::path> history_resolve_path(const std::filesystem::path& root,
                                                   std::string_view relative) {
    return resolve_project_path(root, relative);
}

Result<FileMap> history_scan_held_project(ProjectHandle& project, const std::filesystem::path& root,
                                          std::vector<std::string>& non_utf8_paths) {
    return scan_held_project_files(project, root, non_utf8_paths);
}

} // namespace quillora
