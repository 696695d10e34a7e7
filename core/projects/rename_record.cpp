/*
 * Stores one small record per project while its folder is being renamed, and works out from it
 * where the folder is if the registry was never updated. The record is compared with the
 * registered root and with what stands on disk at the old and new paths. Readers apply the result
 * to their own copy of the project and write nothing; settling, done under the projects lock,
 * saves it to the registry and then drops the record.
 */
#include "core/projects/rename_record.hpp"

#include "core/backend/data_records.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

#include <cerrno>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_prefix = "project-rename-";

// Only a canonical UUID names a record file: nothing else of a hand-edited registry becomes a
// file name.
bool is_record_id(std::string_view id) {
    // The parsed form must equal the input, so another spelling of the same UUID is refused and an
    // id has just one file name.
    auto parsed = parse_uuid(id);
    return parsed && *parsed == id;
}

Result<fs::path> record_path(const Backend& backend, std::string_view id) {
    if (!is_record_id(id))
        return failure("Unknown project");
    return data_record_path(backend, k_prefix, id);
}

// The record of `id`; nothing when there is none, or none that can be read.
std::optional<RenameRecord> read_record(const Backend& backend, std::string_view id) {
    auto path = record_path(backend, id);
    if (!path || !entry_exists(*path))
        return std::nullopt;
    auto json = read_data_record(*path, {"id", "from", "to", "name"});
    if (!json)
        return std::nullopt;
    RenameRecord record{(*json)["id"].get<std::string>(), (*json)["from"].get<std::string>(),
                        (*json)["to"].get<std::string>(), (*json)["name"].get<std::string>()};
    // The id inside must match the one in the file name, so a record copied under another name is
    // ignored.
    if (record.id != id)
        return std::nullopt;
    return record;
}

// What the record says of the project whose registered root is `root`.
enum class Outcome { Moved, NotMoved, Unknown, Stale };

// Say the record goes from /p/a to /p/b. Registered root /p/b or /p/c: Stale. Registered root
// /p/a: NotMoved if anything stands at /p/a, Moved if nothing does and /p/b is a folder, otherwise
// Unknown.
Outcome judge(const RenameRecord& record, const fs::path& root) {
    if (same_root(root, record.to))
        return Outcome::Stale; // recorded already
    if (!same_root(root, record.from))
        return Outcome::Stale; // relocated since
    auto from = file_info_if_present(record.from, Links::NoFollow);
    // A failed look is not the same as an absent entry: it proves nothing about the folder, so the
    // record has to be kept.
    if (!from)
        return Outcome::Unknown;
    if (*from)
        return Outcome::NotMoved;
    auto to = file_info_if_present(record.to, Links::NoFollow);
    if (!to || !*to)
        return Outcome::Unknown;
    return (*to)->type == EntryType::Folder ? Outcome::Moved : Outcome::Unknown;
}

} // namespace

Status write_rename_record(const Backend& backend, const RenameRecord& record) {
    auto path = TRY(record_path(backend, record.id));
    OrderedJson json;
    json["id"] = record.id;
    json["from"] = record.from.native();
    json["to"] = record.to.native();
    json["name"] = record.name;
    return write_json_store(path, json);
}

Status remove_rename_record(const Backend& backend, const std::string& project_id) {
    auto path = TRY(record_path(backend, project_id));
    // A record that is already gone is success, so removal can be repeated.
    if (!entry_exists(path))
        return {};
    return remove_file(path);
}

Project with_recorded_rename(const Backend& backend, Project project) {
    auto record = read_record(backend, project.id);
    // Only Moved changes the answer; in every other case the registered root stands.
    if (record && judge(*record, project.root) == Outcome::Moved) {
        project.root = record->to;
        project.name = record->name;
    }
    return project;
}

Status settle_rename_record(const Backend& backend, const ProjectsGuard& held,
                            std::vector<Project>& projects, const std::string& project_id) {
    (void)held;
    auto record = read_record(backend, project_id);
    if (!record)
        return {};
    Project* found = nullptr;
    for (auto& project : projects) {
        if (project.id == project_id) {
            found = &project;
            break;
        }
    }
    // A project no longer in the registry makes its record stale, so the record is removed below.
    auto outcome = found ? judge(*record, found->root) : Outcome::Stale;
    // The record stays, so that a later call can decide once the paths can be read.
    if (outcome == Outcome::Unknown)
        return {};
    if (outcome == Outcome::Moved) {
        found->root = record->to;
        found->name = record->name;
        // Saved before the record is removed: if saving fails, the record stays and still leads to
        // the folder. The caller's `projects` already has the new root by then.
        TRY(save_projects_registry(backend, projects));
    }
    return remove_rename_record(backend, project_id);
}

std::vector<std::string> rename_record_projects(const Backend& backend) {
    std::vector<std::string> ids;
    auto folder = data_folder(backend);
    if (!folder)
        return ids;
    return data_record_ids(*folder, k_prefix, is_record_id);
}

// Gives up silently when the lock or the registry cannot be had; the record stays for another
// attempt. The registry is loaded after locking, so that the save cannot undo a change made by
// another holder of the lock.
void settle_project_rename(const Backend& backend, const std::string& project_id) {
    auto guard = lock_projects(backend);
    if (!guard)
        return;
    auto projects = load_projects_registry(backend);
    if (!projects)
        return;
    (void)settle_rename_record(backend, *guard, *projects, project_id);
}

} // namespace quillora
