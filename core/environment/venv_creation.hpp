#pragma once

// The making of a project's environment folder by uv, through the command's opening of the
// project: the empty ".venv" uv is given, uv's run in the project folder held open, and the
// clean-up of a folder a set-up left half made.

#include "core/backend/backend.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// The project folder `project` holds, opened again as a folder of its own (the opening's current
// folder becomes its root). Fails as the opening does when the folder left its path.
[[nodiscard]] Result<Folder> held_project_folder(ProjectHandle& project);

// Whether the environment folder `existing` (the project's ".venv" entry) was a set-up's of this
// program that ended before uv had made Python there: the folder it recorded, or an empty folder
// made before it was recorded. Then it is removed, to be made again. `project_identity` is the
// identity of the project folder held, which keys the record; `project_root` its registered path,
// which keyed an earlier version's record.
[[nodiscard]] Result<bool> remove_cut_venv(const Backend& backend, ProjectHandle& project,
                                           const FileIdentity& project_identity,
                                           const std::filesystem::path& project_root,
                                           const FileInfo& existing);

// The empty environment folder made for uv: its identity, and the project folder it was made in,
// held open (wherever that folder goes, what was made is removed through it on a failure).
struct MadeVenv {
    FileIdentity identity;
    Folder project_folder;
};

// Makes the empty environment folder ".venv" uv is given, in the project folder held, recorded
// before and after it is made. Fails with "Failed to create venv: <reason>".
[[nodiscard]] Result<MadeVenv> make_venv_folder(const Backend& backend, ProjectHandle& project,
                                                const FileIdentity& project_identity,
                                                const std::filesystem::path& project_root);

// Runs "uv venv --seed <path>" on the folder `made`, started in the project folder held open (its
// handle path as the working folder) and given the path at which that very folder is found when
// uv starts, so that a link put at the project's registered path since the command's entry never
// leads uv elsewhere. The project folder is checked at its path before uv starts and after it
// ends (uv writes by path): a move is answered by name ("Failed to create venv: the project
// folder moved or was replaced before uv started (...); uv was not started", or "... while uv
// ran (...); uv was given <path>").
// What uv made, or was to be given, is removed on every failure, through the held folder. Fails
// with "uv venv failed: <uv's standard error>", "Failed to create venv: <reason>" or "Backend is
// shutting down".
[[nodiscard]] Status run_uv_venv(const Backend& backend, ProjectHandle& project,
                                 const std::filesystem::path& uv, const MadeVenv& made);

} // namespace quillora
