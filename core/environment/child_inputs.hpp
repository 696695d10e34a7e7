#pragma once

#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <initializer_list>

namespace quillora {

// The files a set-up child (Python, uv) reads first by their names, judged before it starts
// under the project's operation lock: each is opened without waiting (links followed, as the
// child follows them) and judged on the opened descriptor. A named pipe, socket or device there
// fails at once with "<path> is not a regular file", so that the child never waits for a partner
// while every project's history waits for the lock; a missing file passes (the child does without
// it). Paths in texts name the held folders by their paths. Any thread.

// `names` in the held folder `folder`, whose path `shown` names in texts.
[[nodiscard]] Status judge_child_inputs(const Folder& folder, const std::filesystem::path& shown,
                                        std::initializer_list<const char*> names);

// What uv reads first for the project folder held as `project_folder`, whose path is
// `project_root`: "pyproject.toml", "uv.toml", ".python-version", ".python-versions",
// "requirements.txt" and "uv.lock" of the project folder and of every folder above its path (uv
// looks upward), and the user's and the system's "uv/uv.toml".
[[nodiscard]] Status judge_uv_inputs(const Folder& project_folder,
                                     const std::filesystem::path& project_root);

// What Python reads first when started as "python" in the environment's held "bin" folder `bin`
// (the environment folder `venv` by path, in texts): "pyvenv.cfg" beside it and in the folder
// above it, and the interpreter "python" names (followed).
[[nodiscard]] Status judge_python_inputs(const Folder& bin, const std::filesystem::path& venv);

} // namespace quillora
