#include "core/projects/file_operations.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>

namespace quillora {

namespace {

Status not_found() {
    return failure(os_error_text(ENOENT));
}

// Removes the file or folder `path` with everything inside it, never entering a link.
Status delete_path(TreeWriter& writer, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    return naming_path(path, [&]() -> Status {
        if (!TRY(writer.enter_existing(folder)) || !TRY(writer.remove_tree(name)))
            return not_found();
        return {};
    }());
}

// Moves `source` to `destination` (both checked), replacing nothing. A missing folder on the way
// names the side it is on.
Status rename_path(TreeWriter& writer, const std::string& source, const std::string& destination) {
    auto [from_folder, from_name] = split_relative_path(source);
    auto [to_folder, to_name] = split_relative_path(destination);
    auto entered = writer.enter_existing(from_folder);
    if (!entered || !*entered)
        return naming_path(source, entered ? not_found() : failure(entered.error()));
    auto moved = writer.move(from_name, to_folder, to_name);
    if (moved && !*moved)
        return naming_path(destination, not_found());
    return naming_path(source, moved ? Status() : failure(moved.error()));
}

} // namespace

Status mutate_project_path(const Backend& backend, std::string_view project_id,
                           std::string_view relative_path, std::string_view action,
                           const std::optional<std::string>& destination) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    TRY(resolve_project_path(project.root, relative_path));
    if (relative_path.empty())
        return failure("Cannot mutate project root through file operations");
    if (action != "delete" && action != "rename" && action != "mkdir")
        return failure("Unknown file operation");
    if (action == "rename") {
        if (!destination)
            return failure("Missing destination");
        if (exists_following_links(TRY(resolve_project_path(project.root, *destination))))
            return failure("Destination exists");
    }
    std::string path(relative_path);
    // Every change goes through the project's descriptors: a folder swapped for a link or moved
    // meanwhile fails the operation instead of reaching outside the project.
    auto writer = TRY(open_project_handle(project.root));
    reach_file_command_hook(path);
    if (action == "delete")
        return delete_path(writer, path);
    if (action == "rename")
        return rename_path(writer, path, *destination);
    auto [folder, name] = split_relative_path(path);
    return writer.enter(std::filesystem::path(folder) / name);
}

} // namespace quillora
