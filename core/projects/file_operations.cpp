#include "core/projects/file_operations.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"

namespace quillora {

namespace {

Status delete_path(const std::filesystem::path& path) {
    auto status = TRY(file_info(path, Links::Follow));
    if (status.type == EntryType::Folder)
        return remove_tree(path);
    return remove_file(path);
}

Status rename_path(const std::filesystem::path& root, const std::filesystem::path& source,
                   const std::optional<std::string>& destination) {
    if (!destination)
        return failure("Missing destination");
    auto target = TRY(resolve_project_path(root, *destination));
    if (exists_following_links(target))
        return failure("Destination exists");
    return rename_no_replace(source, target);
}

} // namespace

Status mutate_project_path(const Backend& backend, std::string_view project_id,
                           std::string_view relative_path, std::string_view action,
                           const std::optional<std::string>& destination) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    auto path = TRY(resolve_project_path(project.root, relative_path));
    if (relative_path.empty())
        return failure("Cannot mutate project root through file operations");
    if (action == "delete")
        return delete_path(path);
    if (action == "rename")
        return rename_path(project.root, path, destination);
    if (action == "mkdir")
        return create_folders(path);
    return failure("Unknown file operation");
}

} // namespace quillora
