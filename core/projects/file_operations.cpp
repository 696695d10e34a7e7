#include "core/projects/file_operations.hpp"

#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/remove_tree.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

Status delete_path(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return failure(os_error_text(errno));
    if (S_ISDIR(status.st_mode))
        return remove_tree(path);
    if (::unlink(path.c_str()) != 0)
        return failure(os_error_text(errno));
    return {};
}

Status rename_path(const std::filesystem::path& root, const std::filesystem::path& source,
                   const std::optional<std::string>& destination) {
    if (!destination)
        return failure("Missing destination");
    auto target = TRY(resolve_project_path(root, *destination));
    if (exists_following_links(target))
        return failure("Destination exists");
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return failure(os_error_text(errno));
    return {};
}

} // namespace

Status mutate_project_path(const Backend& backend, std::string_view project_id,
                           std::string_view relative_path, std::string_view action,
                           const std::optional<std::string>& destination) {
    auto guard = TRY(backend->projects_lock.lock());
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
