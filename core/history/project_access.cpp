#include "core/history/project_access.hpp"

#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/name_rules.hpp"

namespace quillora {

namespace {

// Whether `relative` holds a byte the project path rules refuse (a backslash or a colon) that
// this platform takes as part of a name (where a backslash separates, the rules stand).
bool holds_name_bytes_refused_by_rules(std::string_view relative) {
    return !is_path_separator('\\') && relative.find_first_of("\\:") != std::string_view::npos;
}

} // namespace

Result<std::filesystem::path> history_resolve_path(const std::filesystem::path& root,
                                                   std::string_view relative) {
    if (holds_name_bytes_refused_by_rules(relative)) {
        TRY(join_document_path("", relative));
        return root / std::filesystem::path(relative);
    }
    return resolve_project_path(root, relative);
}

Result<FileMap> history_scan_held_project(ProjectHandle& project, const std::filesystem::path& root,
                                          std::vector<std::string>& non_utf8_paths) {
    return scan_held_project_files(project, root, non_utf8_paths);
}

Result<FileMap> history_scan_held_project(ProjectHandle& project, const std::filesystem::path& root,
                                          std::vector<std::string>& non_utf8_paths,
                                          const ScanNestedRepository& nested) {
    return scan_held_project_files(project, root, non_utf8_paths, nested);
}

} // namespace quillora
