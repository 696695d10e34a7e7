#pragma once

// Where the programs a set-up of a project's environment starts (uv, Python's pip installer) may
// write: beneath the project folder the command holds open, and the few places outside it they
// legitimately write. The system refuses them every other write while they run, so a ".venv" or
// ".venv/bin" swapped for a link to an outside folder meanwhile leads nothing there. Where the
// system cannot confine a child, the checks of the places before and after the run are the only
// guard.

#include "core/backend/backend.hpp"
#include "platform/fs/folder.hpp"
#include "platform/process/write_confinement.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

// The confinement of a set-up's child and what its environment needs for it.
struct SetupConfinement {
    // None where the system cannot confine a child.
    std::optional<WriteConfinement> confinement;
    // Set on the child's environment: its temporary folder is the backend's own, which it may
    // write.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Confines a set-up's child to writing beneath `project_folder` (the very folder held, whatever
// its path names by then), the backend's temporary folder, the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), uv's cache ($UV_CACHE_DIR when set) and data folders
// ($XDG_DATA_HOME/uv, else ~/.local/share/uv, and $UV_PYTHON_INSTALL_DIR when set), its Python
// cache ($UV_PYTHON_CACHE_DIR when set) and /dev. The
// home folder is the child's $HOME, else the backend's. Fails with the system's text.
[[nodiscard]] Result<SetupConfinement> confine_setup_child(const Backend& backend,
                                                           const Folder& project_folder);

} // namespace quillora
