#pragma once

#include "core/backend/shutdown_check.hpp"

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

// A fresh name for a folder of a project moved aside to be removed: ".quillora-trash-" and a
// version-4 UUID in hyphenated lower case, in the folder's own parent.
std::string project_trash_name();

// Whether `name` has exactly that shape.
bool is_project_trash_name(std::string_view name);

// Removes from the project folder `root` what killed steps of the program left there, by its
// exact shape only: the temporaries of atomic writes (`<stem>.<uuid>.tmp`, regular files last
// written before `started`, held by no write in progress) and the folders a delete moved aside
// (project_trash_name) that no running delete holds. Walks the whole project through open
// folders, never through a link, never into another file system. In a `.git` folder only what
// the program writes there is looked at: the temporaries of its own notes at the top
// (`quillora-<...>.<uuid>.tmp`) and of the exclusions file in `info` (`exclude.<uuid>.tmp`);
// nothing deeper is entered. A folder whose path is a link now is not walked. Every failure is
// ignored; `shutdown` is heard between folders.
void sweep_project_leftovers(const std::filesystem::path& root, const timespec& started,
                             const ShutdownCheck& shutdown);

// The same walk of a folder of the program's own in the home folder (the template library's,
// the skills'), at any depth, for the temporaries of atomic writes alone.
void sweep_own_folder_temporaries(const std::filesystem::path& folder, const timespec& started,
                                  const ShutdownCheck& shutdown);

// The same for one folder of the program's own (no walk below it): its temporaries of atomic
// writes last written before `started`.
void sweep_atomic_temporaries(const std::filesystem::path& folder, const timespec& started);

} // namespace quillora
