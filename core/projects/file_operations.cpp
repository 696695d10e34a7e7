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
#include <optional>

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
// fails part-way puts what is left back at its name. The writer's current folder is `folder`:
// the lock is taken through it, never by a path from the root, which a link put in the place of
// the project folder or of `folder` would lead elsewhere.
Status delete_folder(TreeWriter& writer, const std::string& folder, const std::string& name) {
    std::optional<FileLock> held;
    if (auto here = writer.current_folder()) {
        if (auto locked = FileLock::try_acquire(here->handle_path() / name); locked && *locked)
            held.emplace(std::move(**locked));
    }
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
Status delete_path(TreeWriter& writer, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    return naming_path(path, [&]() -> Status {
        if (!TRY(writer.enter_existing(folder)))
            return not_found();
        auto entry = TRY(writer.info(name));
        if (!entry)
            return not_found();
        if (entry->type == EntryType::Folder)
            return delete_folder(writer, folder, name);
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
// (as a link; what it points to is never touched). Looked at through the project's opening.
bool is_link_itself(TreeWriter& writer, const std::filesystem::path& root, std::string_view path,
                    const Result<std::filesystem::path>& resolved) {
    if (resolved || resolved.error() != k_symlink_refused)
        return false;
    auto [folder, name] = split_relative_path(std::string(path));
    if (!resolve_project_path(writer, root, folder))
        return false;
    auto entered = writer.enter_existing(folder);
    if (!entered || !*entered)
        return false;
    auto entry = writer.info(name);
    return entry && *entry && (*entry)->type == EntryType::Link;
}

// Whether anything stands at the checked path `path`, looked at through the project's opening.
Result<bool> exists_in_project(TreeWriter& writer, const std::string& path) {
    auto [folder, name] = split_relative_path(path);
    if (!TRY(writer.enter_existing(folder)))
        return false;
    return TRY(writer.info(name)).has_value();
}

Status mutate_open_project(TreeWriter& writer, const std::filesystem::path& root,
                           std::string_view relative_path, std::string_view action,
                           const std::optional<std::string>& destination) {
    if (auto resolved = resolve_project_path(writer, root, relative_path);
        !resolved && !(action == "delete" && is_link_itself(writer, root, relative_path, resolved)))
        return failure(resolved.error());
    if (relative_path.empty())
        return failure("Cannot mutate project root through file operations");
    if (action != "delete" && action != "rename" && action != "mkdir")
        return failure("Unknown file operation");
    if (action == "rename") {
        if (!destination)
            return failure("Missing destination");
        TRY(resolve_project_path(writer, root, *destination));
        auto exists = exists_in_project(writer, *destination);
        if (!exists)
            return naming_path(*destination, failure(exists.error()));
        if (*exists)
            return failure("Destination exists");
    }
    std::string path(relative_path);
    reach_file_command_hook(path);
    if (action == "delete")
        return delete_path(writer, path);
    if (action == "rename")
        return rename_path(writer, path, *destination);
    auto [folder, name] = split_relative_path(path);
    return writer.enter(std::filesystem::path(folder) / name);
}

} // namespace

Status mutate_project_path(const Backend& backend, std::string_view project_id,
                           std::string_view relative_path, std::string_view action,
                           const std::optional<std::string>& destination) {
    auto guard = TRY(lock_projects(backend, AfterShutdown::Refuse));
    TRY(check_project_unlocked(backend, project_id));
    auto project = TRY(find_project(backend, project_id));
    // Opened once: the path rules and every change go through the project's descriptors, so a
    // folder swapped for a link or moved meanwhile fails the operation instead of reaching
    // outside the project.
    auto writer = open_project_handle(project.root);
    if (!writer)
        return failure(system_text_alone(std::move(writer.error())));
    auto done = mutate_open_project(*writer, project.root, relative_path, action, destination);
    if (!done)
        return failure(system_text_alone(link_answered_as_symlink(done.error())));
    return {};
}

} // namespace quillora
