#pragma once

// The record that a project's environment folder is being made: written in the data folder
// before uv is started on a ".venv" folder this program has just made, and removed once the
// set-up ends. A record still there at the next set-up means the process ended while uv ran:
// the folder it names (by its identity, so never a folder that merely has the name) is the
// program's own, half made, and is made again.

#include "core/backend/backend.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillora {

// What a set-up of a project's environment recorded: that it was about to make the folder, and
// then which folder it made.
struct VenvMaking {
    std::optional<FileIdentity> folder;
    // When that folder was created: an inode number alone can be given again to a folder made
    // later in its place.
    std::optional<timespec> created;
};

// Records that the environment folder of the project folder `project` (its identity: the record
// follows the folder, not its path; `project_root` is kept in it for a reader) is about to be
// made (`made` empty), or that it is the folder `made`. Fails with the system's text.
[[nodiscard]] Status record_venv_making(const Backend& backend, const FileIdentity& project,
                                        const std::filesystem::path& project_root,
                                        const VenvMaking& made);

// What a set-up of the project folder `project` recorded when its process ended; nothing without
// a record (or with one that does not read as one). A record an earlier version kept by the
// project's path `project_root` is found too.
std::optional<VenvMaking> venv_being_made(const Backend& backend, const FileIdentity& project,
                                          const std::filesystem::path& project_root);

// Removes the record of `project`, and an earlier version's record of `project_root` when it
// reads exactly as one; failures are ignored.
void forget_venv_making(const Backend& backend, const FileIdentity& project,
                        const std::filesystem::path& project_root);

// Holds the set-up of the environment of the project folder `project` (the identity of the folder
// the command opened): the advisory lock of "venv-setup-<sha1 of its device and inode>.lock" in
// the data folder (made when missing, and kept: another process may hold it), so that two
// set-ups of one project folder, by one path or two, in two processes or on two threads, run one
// after the other, and a new folder at an old path shares nothing with the old one: neither takes
// the other's fresh folder for a leftover, nor do both start uv on one folder. A set-up held
// elsewhere is awaited until it ends; the wait ends with "Backend is shutting down" once the
// shutdown begins (a free lock is still taken then). Fails otherwise with the system's text.
// Released when the lock is let go, or when the process ends.
[[nodiscard]] Result<FileLock> hold_venv_setup(const Backend& backend, const FileIdentity& project);

// Points of a set-up at which tests act: another set-up holds the project and this one is about
// to wait for it; the empty folder uv is given has been made and recorded; the environment's
// place is about to be checked a last time before Python's ensurepip starts; ensurepip is about
// to start (every check before it has passed).
enum class VenvStep { Waiting, FolderMade, PythonChecking, PythonStarting };
// Installs a hook called at each step (tests only; null removes it).
void set_venv_step_hook(std::function<void(VenvStep)> hook);
// Calls the installed hook, if any, with `step`.
void reached_venv_step(VenvStep step);

} // namespace quillora
