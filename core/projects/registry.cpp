#include "core/projects/registry.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/project_steps.hpp"
#include "core/projects/rename_record.hpp"
#include "core/review/project_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

namespace quillora {

namespace {

constexpr const char* k_registry_file = "projects.json";

std::vector<std::string> root_components(const std::filesystem::path& path) {
    std::vector<std::string> components;
    for (const auto& part : path) {
        const auto& text = part.native();
        if (text.empty() || text == ".")
            continue;
        components.push_back(text);
    }
    return components;
}

// The canonical form of a folder given by the caller.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& root) {
    auto canonical = TRY(canonical_path(root));
    if (!is_directory_following_links(canonical))
        return failure("Project must be a directory");
    // The registry stores roots as text: refused before a record that could not be written.
    if (!is_valid_utf8(canonical.native()))
        return failure("path contains invalid UTF-8 characters");
    return canonical;
}

bool is_valid_directory_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    // A NUL would cut the name for the file system while the registry kept the whole text.
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

} // namespace

Status save_projects_registry(const Backend& backend, const std::vector<Project>& projects) {
    auto folder = TRY(data_folder(backend));
    return write_json_store(folder / k_registry_file, projects_store(projects));
}

bool same_root(const std::filesystem::path& left, const std::filesystem::path& right) {
    return root_components(left) == root_components(right);
}

std::string folder_name(const std::filesystem::path& root) {
    auto components = root_components(root);
    if (components.empty() || (components.size() == 1 && root.has_root_directory()))
        return {};
    return lossy_utf8(components.back());
}

Result<std::vector<Project>> load_projects_registry(const Backend& backend) {
    auto folder = TRY(data_folder(backend));
    auto path = folder / k_registry_file;
    if (!exists_following_links(path))
        return std::vector<Project>{};
    // Counted at once while its text and then its value are held: most readers hold the
    // projects lock, for which work holding room may wait.
    auto counted = TRY(read_counted_json(path, k_registry_record_bytes, DuplicateKeys::LastWins,
                                         backend.shutdown_check(), RoomWait::AtOnce));
    return decode_projects_store(counted.value, path.native());
}

Result<Project> find_project_record(const Backend& backend, std::string_view project_id) {
    auto projects = TRY(load_projects_registry(backend));
    for (auto& project : projects) {
        if (project.id == project_id)
            return with_recorded_rename(backend, std::move(project));
    }
    return failure("Unknown project");
}

Result<Project> find_project(const Backend& backend, std::string_view project_id) {
    auto project = TRY(find_project_record(backend, project_id));
    // The registry holds the folder's canonical path: a link there now was put in the folder's
    // place since, and no command follows it.
    auto info = file_info(project.root, Links::NoFollow);
    if (info && info->type == EntryType::Link)
        return failure(project.root.native() + ": " + ProjectHandle::k_project_folder_is_link);
    return project;
}

Result<OpenProject> open_project(const Backend& backend, std::string_view project_id) {
    auto project = TRY(find_project(backend, project_id));
    auto handle = TRY(open_project_handle(project.root));
    return OpenProject{std::move(project), std::move(handle)};
}

namespace {

Result<Project> register_folder(const Backend& backend, const std::filesystem::path& root,
                                const std::optional<FileIdentity>& made) {
    auto guard = TRY(backend->projects_lock.lock());
    const auto moved = [&] { return failure(root.native() + ": " + TreeWriter::k_moved_text); };
    auto canonical = canonical_folder(root);
    if (!canonical) {
        // A made folder whose path leads nowhere now (a parent moved away) is named as moved,
        // not with the system's bare text.
        if (made) {
            auto there = file_info(root, Links::Follow);
            if (!there || there->identity() != *made)
                return moved();
        }
        return failure(canonical.error());
    }
    auto shared = TRY(lock_data_folder_across_processes(backend, AfterShutdown::Refuse));
    auto projects = TRY(load_projects_registry(backend));
    if (made) {
        // The folder registered is the one the caller made, whatever its path's parents became.
        auto there = file_info(*canonical, Links::NoFollow);
        if (!there || there->type != EntryType::Folder || there->identity() != *made)
            return moved();
    }
    for (const auto& project : projects) {
        if (same_root(project.root, *canonical))
            return project;
    }
    Project project{new_uuid_v4(), *canonical, folder_name(*canonical)};
    projects.push_back(project);
    TRY(save_projects_registry(backend, projects));
    return project;
}

} // namespace

Result<Project> register_project(const Backend& backend, const std::filesystem::path& root) {
    return register_folder(backend, root, std::nullopt);
}

Result<Project> register_made_project(const Backend& backend, const std::filesystem::path& root,
                                      const FileIdentity& made) {
    return register_folder(backend, root, made);
}

Result<Project> relocate_project(const Backend& backend, std::string_view project_id,
                                 const std::filesystem::path& root) {
    auto guard = TRY(backend->projects_lock.lock());
    TRY(check_project_unlocked(backend, project_id));
    auto canonical = TRY(canonical_folder(root));
    auto shared = TRY(lock_data_folder_across_processes(backend, AfterShutdown::Refuse));
    auto projects = TRY(load_projects_registry(backend));
    for (const auto& project : projects) {
        if (project.id != project_id && same_root(project.root, canonical))
            return failure("Directory already registered");
    }
    for (auto& project : projects) {
        if (project.id != project_id)
            continue;
        project.root = canonical;
        project.name = folder_name(canonical);
        auto changed = project;
        TRY(save_projects_registry(backend, projects));
        return changed;
    }
    return failure("Unknown project");
}

Result<Project> rename_project(const Backend& backend, std::string_view project_id,
                               std::string_view name) {
    auto guard = TRY(backend->projects_lock.lock());
    TRY(check_project_unlocked(backend, project_id));
    if (!is_valid_directory_name(name))
        return failure("Invalid directory name");
    auto shared = TRY(lock_data_folder_across_processes(backend, AfterShutdown::Refuse));
    auto projects = TRY(load_projects_registry(backend));
    // A rename of this project that an earlier run left half-recorded is settled first.
    ProjectsGuard held{std::move(guard), std::move(shared)};
    TRY(settle_rename_record(backend, held, projects, std::string(project_id)));
    Project* record = nullptr;
    for (auto& project : projects) {
        if (project.id == project_id) {
            record = &project;
            break;
        }
    }
    if (!record)
        return failure("Unknown project");
    auto old_root = record->root;
    if (root_components(old_root).empty() || old_root.parent_path() == old_root ||
        !old_root.has_parent_path())
        return failure("Cannot rename filesystem root");
    auto new_root = old_root.parent_path() / std::string(name);
    // Never under a running history step: it would write into a folder that moved away.
    auto renaming = TRY(begin_project_rename(old_root));
    // The folder itself is renamed, never a link put in its place: a link there is refused as
    // every command that names the project refuses it, and the entry moved must be the folder
    // looked at here. Nothing there is refused too: whatever is put there before the move could
    // not be told from the folder.
    auto folder = file_info(old_root, Links::NoFollow);
    if (!folder)
        return failure(old_root.native() + ": " + folder.error());
    if (folder->type == EntryType::Link)
        return failure(old_root.native() + ": " + ProjectHandle::k_project_folder_is_link);
    if (exists_following_links(new_root))
        return failure("Destination exists");
    // Recorded before the folder moves, so that a process killed before the registry names the
    // new place still finds the folder there.
    RenameRecord recorded{record->id, old_root, new_root, std::string(name)};
    TRY(write_rename_record(backend, recorded));
    rename_step(RenameStep::Recorded);
    // A rename that never replaces: an empty folder or a link created meanwhile stays intact.
    if (auto moved = rename_no_replace(old_root, new_root); !moved) {
        (void)remove_rename_record(backend, record->id);
        return failure(moved.error());
    }
    rename_step(RenameStep::FolderMoved);
    auto moved = file_info(new_root, Links::NoFollow);
    if (!moved || moved->type != EntryType::Folder || moved->identity() != folder->identity()) {
        auto back = rename_no_replace(new_root, old_root);
        // Known not to be the project's folder, what was moved must never be found as the
        // project through the record, even where it could not be put back.
        if (back || moved)
            (void)remove_rename_record(backend, record->id);
        if (!back)
            return failure(old_root.native() + ": " + TreeWriter::k_moved_text +
                           "; what stood there is now at " + new_root.native() + ": " +
                           back.error());
        return failure(old_root.native() + ": " + TreeWriter::k_moved_text);
    }
    record->root = new_root;
    record->name = std::string(name);
    auto changed = *record;
    if (auto saved = save_projects_registry(backend, projects); !saved) {
        // Back at the old place, the record has nothing more to say; left at the new one, it
        // keeps the project found there.
        if (rename_no_replace(new_root, old_root))
            (void)remove_rename_record(backend, changed.id);
        return failure(saved.error());
    }
    // A record left behind says what the registry says now; the next start removes it.
    (void)remove_rename_record(backend, changed.id);
    return changed;
}

namespace {
std::function<void(RenameStep)>& rename_hook() {
    static std::function<void(RenameStep)> hook;
    return hook;
}
} // namespace

void set_rename_step_hook(std::function<void(RenameStep)> hook) {
    rename_hook() = std::move(hook);
}

void rename_step(RenameStep step) {
    if (rename_hook())
        rename_hook()(step);
}

} // namespace quillora
