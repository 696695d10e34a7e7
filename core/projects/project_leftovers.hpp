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
// written before `started`) and the folders a delete moved aside (project_trash_name) that no
// running delete holds. Walks the whole project through open folders, never through a link,
// never into another file system and, in `.git`, only into `info`. A folder whose path is a link
// now is not walked. Every failure is ignored; `shutdown` is heard between folders.
void sweep_project_leftovers(const std::filesystem::path& root, const timespec& started,
                             const ShutdownCheck& shutdown);

// The same for one folder of the program's own (no walk below it): its temporaries of atomic
// writes last written before `started`.
void sweep_atomic_temporaries(const std::filesystem::path& folder, const timespec& started);

} // namespace quillora
