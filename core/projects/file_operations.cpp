#include "core/projects/file_operations.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_leftovers.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"

#include <cerrno>

namespace quillora {

namespace {

Status not_found() {
    return failure(os_error_text(ENOENT));
}

// Removes a folder: first moved aside in one rename to a hidden name of its own in the same
// folder (project_trash_name), then removed there, so that a process killed half-way leaves
// either the whole folder at its name or a remainder the next start recognises and removes,
// never a half-deleted folder that looks like the user's. The folder is locked while it is
// removed, so that a start-up sweep of another instance leaves it to this one. A removal that
// fails part-way puts what is left back at its name.
Status delete_folder(TreeWriter& writer, const std::filesystem::path& root,
                     const std::string& folder, const std::string& name) {
    auto held = FileLock::try_acquire(root / folder / name);
    auto trash = project_trash_name();
    auto moved = writer.move(name, folder, trash);
    if (moved && !*moved)
        return not_found();
    // A folder that cannot be moved (the root of a mount, or on a file system that refuses) is
    // removed in place, as before.
    if (!moved) {
        if (!TRY(writer.enter_existing(folder)) || !TRY(writer.remove_tree(name)))
            return failure(moved.error());
        return {};
    }
    auto removed = writer.remove_tree(trash);
    if (removed)
        return *removed ? Status() : not_found();
    (void)writer.move(trash, folder, name);
    // Named as the user knows the folder, not by its name aside.
    auto text = removed.error();
    auto aside = folder.empty() ? trash : folder + "/" + trash;
    auto original = folder.empty() ? name : folder + "/" + name;
    for (auto at = text.find(aside); at != std::string::npos;
         at = text.find(aside, at + original.size()))
        text.replace(at, aside.size(), original);
    return failure(text);
}

// Removes the file or folder `path` with everything inside it, never entering a link.
Status delete_path(TreeWriter& writer, const std::filesystem::path& root, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    return naming_path(path, [&]() -> Status {
        if (!TRY(writer.enter_existing(folder)))
            return not_found();
        auto entry = TRY(writer.info(name));
        if (!entry)
            return not_found();
        if (entry->type == EntryType::Folder)
            return delete_folder(writer, root, folder, name);
        if (!TRY(writer.remove_tree(name)))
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

// Whether `path` names a link itself, on a way free of links: the one case a refusal of the
// path rules (`resolved`) lets a deletion through, so that a link in the project can be removed
// (as a link; what it points to is never touched).
bool is_link_itself(const std::filesystem::path& root, std::string_view path,
                    const Result<std::filesystem::path>& resolved) {
    if (resolved || resolved.error() != "Symlink operations are not supported")
        return false;
    auto [folder, name] = split_relative_path(std::string(path));
    auto way = resolve_project_path(root, folder);
    return way && is_symlink_entry(*way / name);
}

} // namespace

Status mutate_project_path(const Backend& backend, std::string_view project_id,
                           std::string_view relative_path, std::string_view action,
                           const std::optional<std::string>& destination) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    if (auto resolved = resolve_project_path(project.root, relative_path);
        !resolved && !(action == "delete" && is_link_itself(project.root, relative_path, resolved)))
        return failure(resolved.error());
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
        return delete_path(writer, project.root, path);
    if (action == "rename")
        return rename_path(writer, path, *destination);
    auto [folder, name] = split_relative_path(path);
    return writer.enter(std::filesystem::path(folder) / name);
}

} // namespace quillora
