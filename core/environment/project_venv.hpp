#pragma once

// A project's own Python environment in "<root>/.venv": created with uv, given a working pip
// (Python's own, or small scripts that route pip to "uv pip"), and reported. Every operation
// reaches the project through the command's opening of it (ProjectHandle), never by its path:
// `project_root` is the registered path, used for the texts and the record of a set-up alone.

#include "core/backend/backend.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

struct VenvInfo {
    std::filesystem::path venv_path;
    std::filesystem::path python_path;
    bool created = false;
    // {venv_path, python_path, created}, in this order.
    OrderedJson to_json() const;
};

// The paths of a project's environment.
std::filesystem::path venv_folder(const std::filesystem::path& project_root);
std::filesystem::path venv_python(const std::filesystem::path& venv);

// The environment when its Python is an existing file, else none: ".venv" and its "bin" are
// looked at in the project folder `project` holds, a link at either holding no environment.
// Starts and writes nothing.
std::optional<VenvInfo> find_project_venv(ProjectHandle& project,
                                          const std::filesystem::path& project_root);

// find_project_venv as JSON: the record with `created` false, or null.
OrderedJson project_venv_status(ProjectHandle& project, const std::filesystem::path& project_root);

// The PATH for the environment's programs: "<venv>/bin:" and the process's PATH.
std::string venv_path_env(const std::filesystem::path& venv);

// The text of the pip scripts: a POSIX shell script that sets VIRTUAL_ENV to `venv` and runs
// `uv` with "pip" and every argument it was given.
std::string pip_shim_text(const std::filesystem::path& venv, const std::string& uv);

// Gives an environment without "bin/pip" a pip. With a uv that can be started, writes the pip
// script to "bin/pip" and, where nothing is at that path yet, to "bin/pip3" (mode 0755, replaced
// whole): Python's own pip3 is never replaced. Without one, a script could not run: "bin/pip"
// (and a missing "bin/pip3") become links to the environment's own pip3 or pip3.<minor> when it
// has one, else it fails with "Failed to create pip shim: uv not found". A failure for "bin/pip"
// is "Failed to create pip shim: <system text>"; one for "bin/pip3" is ignored. Written through
// the environment held open in `project` (`venv` names it in texts and in the script).
[[nodiscard]] Status write_pip_shims(const Backend& backend, ProjectHandle& project,
                                     const std::filesystem::path& venv);

// Makes sure the environment has pip: nothing when "bin/pip" exists; "Project .venv is missing
// Python at <path>" without Python; else Python's ensurepip (10 minutes at most, ended by
// shutdown: "Backend is shutting down"), and write_pip_shims when that fails or leaves no
// "bin/pip" (ensurepip installs only pip3 and pip3.<minor>). The environment is held open from
// the start (held_venv.hpp): a link at ".venv" or ".venv/bin" is refused, Python is started in
// the held "bin" by a name relative to it, never by a path that a link could have taken since.
// Python writes pip by the environment's path, so the project folder, ".venv" and "bin" are
// checked at their paths the moment before it starts ("Project .venv moved or replaced before
// Python's pip installer started (...)", nothing run) and once it has ended, before any shim is
// written ("Project .venv moved or replaced while Python's pip installer ran (...)", naming the
// path the installer wrote by; no shim is written).
[[nodiscard]] Status ensure_venv_python(const Backend& backend, ProjectHandle& project,
                                        const std::filesystem::path& venv);

// Creates the environment with "uv venv --seed" when nothing is at "<root>/.venv" (10 minutes at
// most, ended by shutdown; what this call created is removed then, and when uv fails), and makes
// sure it has pip. uv runs in the project folder held open (venv_creation.hpp): a link put at
// the registered path after the command's entry never leads it elsewhere. uv is given an empty
// folder made there first, recorded in the data folder while uv runs (venv_intent.hpp): that very
// folder, left without Python by a process that ended meanwhile, is removed and made again by the
// next call; any other folder at ".venv" is kept. Fails with "Failed to create venv: <reason>", "uv
// venv failed: <uv's standard error>", "Backend is shutting down" or a message of
// ensure_venv_python. One set-up of a project runs at a time, in every process sharing the data
// folder (hold_venv_setup, keyed by the opened folder's identity): another one waits for it from
// before it looks at ".venv" (the shutdown ends the wait), then finds what the first left. Blocks
// the calling thread.
[[nodiscard]] Result<VenvInfo> setup_project_venv(const Backend& backend, ProjectHandle& project,
                                                  const std::filesystem::path& project_root);

} // namespace quillora
