#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// A project's skills root is read through the folder held open for it and through folders opened
// from it, one name at a time and never through a link: a folder swapped for a link (or moved)
// while it is read is never followed out of the project. A link at a folder's place or at a
// description file's name is passed over, as the project's other reads pass over links.

// One skill folder found below a held skills root: its path below the root (empty for the root
// itself) and the text of its description file, or the read's failure text.
struct HeldSkill {
    std::filesystem::path relative;
    Result<std::string> text;
};

// The description file of the open `folder`, read as find_skill_md finds it (SKILL.md, skill.md,
// else the first listed name that is "skill.md" in any ASCII letter case) and never through a
// link: nothing when there is none or it is a link (the folder then holds no skill); else its
// text or "Failed to read SKILL.md: <cause>" (a pipe, device or socket is not read).
[[nodiscard]] std::optional<Result<std::string>> read_held_skill_file(const Folder& folder);

// Every skill folder at or below `root`, depth first in listing order, as collect_skill_folders
// finds them: a skill folder is not descended into, a folder holding a link at its description
// file's name is neither a skill nor descended into, links to folders are never followed and
// unreadable parts are left out. Asks `shutdown` before each folder: once it is raised the
// search fails with k_shutting_down; it fails for nothing else.
[[nodiscard]] Result<std::vector<HeldSkill>> held_skills_in(const Folder& root,
                                                            const ShutdownCheck& shutdown);

// Installs a hook that held_skills_in calls with a folder's path below the root just before it
// opens that folder, listed as one (tests only; null removes it).
void set_held_skills_step_hook(std::function<void(const std::filesystem::path& relative)> hook);

} // namespace quillora
