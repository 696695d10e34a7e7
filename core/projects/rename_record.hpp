#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/project.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// A project rename in flight, recorded in the data folder ("project-rename-<id>.json") before the
// project's folder is moved and removed once the registry names the new place. A process killed
// between the move and the registry's record leaves it behind; every lookup then finds the
// folder where the record says it went, and the next rename of the project or the next start
// writes the registry and removes the record.
struct RenameRecord {
    std::string id;
    std::filesystem::path from;
    std::filesystem::path to;
    std::string name;
};

// Writes the record of the project `record.id` (an id that is not a UUID in canonical form is
// refused with "Unknown project"). The caller holds the projects lock and the data folder's lock.
// Fails with the system's text.
[[nodiscard]] Status write_rename_record(const Backend& backend, const RenameRecord& record);

// Removes the project's record; a missing one is no failure. Fails with the system's text.
[[nodiscard]] Status remove_rename_record(const Backend& backend, const std::string& project_id);

// `project` as its rename record, if any, finds it: moved to the record's `to` when the registry
// still names the record's `from`, nothing stands there and `to` is a folder. Reads only; any
// thread, no lock.
Project with_recorded_rename(const Backend& backend, Project project);

// Settles the rename record of `project_id`, if any, in `projects` (the registry as read under
// `held`): a move that was made is written to the registry, and the record is removed once it has
// nothing more to say (the move was made and recorded, was never made, or the project is gone or
// was relocated since). A record whose two folders are both missing (a folder on a file system
// not mounted now) stays. Fails with the system's text when the registry cannot be written.
[[nodiscard]] Status settle_rename_record(const Backend& backend, const ProjectsGuard& held,
                                          std::vector<Project>& projects,
                                          const std::string& project_id);

// The ids of the projects with a rename record in the data folder. Reads the data folder only.
std::vector<std::string> rename_record_projects(const Backend& backend);

// Settles the rename record of `project_id`, if any (at start-up, as one of that project's own
// steps). Takes the projects lock and the data folder's lock; every failure is ignored, and the
// record stays for the next start.
void settle_project_rename(const Backend& backend, const std::string& project_id);

} // namespace quillora
