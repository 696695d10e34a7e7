#pragma once

#include "core/backend/counted_read.hpp"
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
// itself) and what was read of its description file (as HeldText says), or the read's failure
// text.
struct HeldSkill {
    std::filesystem::path relative;
    Result<std::string> text;
};

// What held_skills_in reads of each description file: nothing (an empty text), or the front a
// skill's record is made of (read_skill_front).
enum class HeldText { Nothing, Front };

// The description file of the open `folder`, read as find_skill_md finds it (SKILL.md, skill.md,
// else the first listed name that is "skill.md" in any ASCII letter case) and never through a
// link: nothing when there is none or it is a link (the folder then holds no skill); else its
// whole text or "Failed to read SKILL.md: <cause>" (a pipe, device or socket is not read). The
// text is read through the process's memory account (read_counted_file): a file larger than the
// whole is refused before it is read, "<shown>/<name>: larger than the <N> bytes the program may
// hold", and a read waits for room while what is counted leaves none (k_shutting_down once
// `stop` is raised); a text whose answer would pass the whole is refused by text_answer_room.
// The text keeps the room it was read in.
[[nodiscard]] std::optional<Result<CountedText>>
read_held_skill_file(const Folder& folder, const std::filesystem::path& shown,
                     const ShutdownCheck& stop);

// Every skill folder at or below `root`, depth first in listing order, as collect_skill_folders
// finds them: a skill folder is not descended into, a folder holding a link at its description
// file's name is neither a skill nor descended into, links to folders are never followed and
// unreadable parts are left out. Asks `shutdown` before each folder: once it is raised the
// search fails with k_shutting_down; it fails for nothing else.
[[nodiscard]] Result<std::vector<HeldSkill>>
held_skills_in(const Folder& root, const ShutdownCheck& shutdown, HeldText text = HeldText::Front);

// The folder `relative` below the open `root`, entered one name at a time and never through a
// link; nothing when a name on the way is missing or not a real folder now.
[[nodiscard]] std::optional<Folder> held_folder_at(const Folder& root,
                                                   const std::filesystem::path& relative);

// Installs a hook that held_skills_in calls with a folder's path below the root just before it
// opens that folder, listed as one (tests only; null removes it).
void set_held_skills_step_hook(std::function<void(const std::filesystem::path& relative)> hook);

} // namespace quillora
