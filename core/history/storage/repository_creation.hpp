#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>

namespace quillora {

// Makes the repository "<project>/.git" in one step, so that a kill leaves either no ".git" or a
// whole one: the repository is created (libgit2's default options) in a hidden folder of the
// project, ".quillora-init-<uuid>", whose advisory lock the step holds; `gitignore_note`, when
// given, is written into its git folder as the note k_gitignore_note; the git folder is renamed to
// ".git" without replacing anything (a ".git" made meanwhile fails the call with "File exists",
// nothing of ours left), and the empty aside folder is removed. `project` is the open project
// folder. Gives the identity of the new git folder; fails with the git error or the system's text.
[[nodiscard]] Result<FileIdentity>
create_repository_in_place(const Folder& project, const std::optional<std::string>& gitignore_note);

// Removes from the open project folder the aside folders of creations that a kill cut short: a
// real folder named ".quillora-init-<uuid>" that holds nothing but a real folder ".git" and
// libgit2's probe files ("_git2_" and 16 hexadecimal digits), and whose advisory lock is free (no
// creation runs in it). Anything else is left. Never fails. The next history step of the project
// calls it, and so does the start-up's sweep of each registered project.
void remove_abandoned_init_folders(const Folder& project);

// The note in a new git folder: the SHA-1 of the ".gitignore" text the ignore block is to be
// appended to, removed once it is.
inline constexpr const char* k_gitignore_note = "quillora-gitignore";

} // namespace quillora
