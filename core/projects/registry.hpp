#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/project.hpp"
#include "core/projects/project_handle.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The registry `projects.json` in the data folder is read from disk on every call: no cache.
// Readers take no lock; the three changing operations hold `projects_lock` for their whole run
// (a poisoned lock fails them with the poisoned-lock message).

// Reads the registry. A missing file is an empty registry; an unreadable one gives the system's
// text, one that does not parse gives the JSON reader's message. Any thread.
[[nodiscard]] Result<std::vector<Project>> load_projects_registry(const Backend& backend);

// The first record whose id equals `project_id` byte for byte, at the place where a rename
// recorded in the data folder moved its folder; "Unknown project" when none.
// A link standing at the record's root is refused, as the project handle refuses it ("<root>: " +
// ProjectHandle::k_project_folder_is_link): every command that names a project finds it here,
// reads included, so none follows such a link. A root that is missing is no failure here. Any
// thread.
[[nodiscard]] Result<Project> find_project(const Backend& backend, std::string_view project_id);

// The same record without looking at its folder: for a caller that holds the projects lock and
// does not read the project there, so that a project on a file system that stopped answering
// holds up nobody else. What later reads the folder meets a link at its path itself.
[[nodiscard]] Result<Project> find_project_record(const Backend& backend,
                                                  std::string_view project_id);

// A project found by its id and its folder opened once (ProjectHandle::open): the entry of a
// command that works inside the project. Below the entry the command reads, lists and writes
// through `handle`, never through `project.root` again, so a folder swapped for a link (or
// another folder) at the registered path meanwhile is never followed.
struct OpenProject {
    Project project;
    ProjectHandle handle;
};

// find_project, then the project folder opened; fails as either does.
[[nodiscard]] Result<OpenProject> open_project(const Backend& backend, std::string_view project_id);

// Registers a folder, or returns the record that already holds its canonical form (nothing is
// written then). Fails with the system's text for a path that cannot be canonicalised,
// "Project must be a directory", or the registry's read/write failure; the file is never
// overwritten after a failed read. Ignores the project lock.
[[nodiscard]] Result<Project> register_project(const Backend& backend,
                                               const std::filesystem::path& root);

// register_project for a folder the caller has just made and knows by its identity (`made`):
// under the registry's lock, right before anything is answered or written, the folder that
// `root`'s canonical form names must be that very folder. Otherwise (a parent swapped or moved
// since the caller last looked, another folder put at the name) nothing is registered and it
// fails with "<root>: " + TreeWriter::k_moved_text; else it fails as register_project does.
[[nodiscard]] Result<Project> register_made_project(const Backend& backend,
                                                    const std::filesystem::path& root,
                                                    const FileIdentity& made);

// Points an existing id at another folder (nothing on disk moves) and refreshes its name.
// Fails with the project lock's message, the system's text, "Project must be a directory",
// "Directory already registered" (another id holds the folder) or "Unknown project".
[[nodiscard]] Result<Project> relocate_project(const Backend& backend, std::string_view project_id,
                                               const std::filesystem::path& root);

// Renames the project's folder on disk (one rename that never replaces) and records the new
// root and name. The rename is recorded in the data folder before the folder moves
// (rename_record.hpp), so that the project is found wherever a killed process left it. Fails with
// the project lock's message, "Invalid directory name", "Unknown project", "Cannot rename
// filesystem root", "Destination exists" or the system's text; on failure the folder is back at its
// old place.
[[nodiscard]] Result<Project> rename_project(const Backend& backend, std::string_view project_id,
                                             std::string_view name);

// Writes the registry as a whole (atomically). The caller holds the projects lock and the data
// folder's lock. Fails with the system's text or the writer's message.
[[nodiscard]] Status save_projects_registry(const Backend& backend,
                                            const std::vector<Project>& projects);

// Points of a project rename at which tests stop the process: the rename is recorded in the data
// folder (`Recorded`), the folder has moved and the registry does not name it yet
// (`FolderMoved`). Set it before renames run; null removes it.
enum class RenameStep { Recorded, FolderMoved };
void set_rename_step_hook(std::function<void(RenameStep)> hook);
void rename_step(RenameStep step);

// Two canonical roots name the same folder: equal component by component, separators,
// repeated separators and "." components aside.
bool same_root(const std::filesystem::path& left, const std::filesystem::path& right);

// The root's last component as text (U+FFFD for invalid UTF-8); empty for the file-system root.
std::string folder_name(const std::filesystem::path& root);

} // namespace quillora
