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

// The child a set-up starts.
enum class SetupChild {
    Uv,              // reads uv's settings files, the project's own among them
    PythonInstaller, // Python's pip installer
};

// Confines a set-up's child to writing beneath `project_folder` (the very folder held, whatever
// its path names by then), the backend's temporary folder, uv's cache ($UV_CACHE_DIR, else the
// cache-dir of the user's or the system's uv settings, else uv/ in the user's cache folder), its
// data folder ($XDG_DATA_HOME/uv, else ~/.local/share/uv), $UV_PYTHON_INSTALL_DIR and
// $UV_PYTHON_CACHE_DIR when set (each made when missing, as uv would), and, only where they are
// there already, the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), the folder uv links a
// downloaded Python's executables into ($UV_PYTHON_BIN_DIR, else $XDG_BIN_HOME, else
// $XDG_DATA_HOME/../bin, else ~/.local/bin) and /dev. The home folder is the child's $HOME, else
// the backend's. For uv, fails naming the file and the key when the project's own uv settings
// move uv's cache outside the project; otherwise fails with the system's text.
[[nodiscard]] Result<SetupConfinement>
confine_setup_child(const Backend& backend, const Folder& project_folder, SetupChild child);

} // namespace quillora
