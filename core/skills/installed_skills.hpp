#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/counted_read.hpp"
#include "core/skills/skill_folders.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillora {

// The skills commands' routines. Each runs on the calling thread and opens no operation (the
// facade in skills_facade.hpp does). A project path, when given, must be absolute ("Project
// path must be absolute"): a relative one would act on the process's current folder. Their
// searches of a skills root hear the backend's shutdown between entries and then fail with
// k_shutting_down. A project's root is entered from the project folder, opened once, without
// following a link: a link at `.agents` or `.agents/skills` holds no skills, and a link below it
// (a skill folder or its description file) is passed over; a link at the project path itself is
// refused with "<path>: " + ProjectHandle::k_project_folder_is_link.

// How many skill folders the skills root holds and where it is; a missing root counts none.
[[nodiscard]] Result<SkillsStatus>
check_skills_installed(const Backend& backend, const std::optional<std::string>& project_path);

// The readable skills under the root, sorted by name (bytes), equal names in path order.
[[nodiscard]] Result<std::vector<InstalledSkill>>
list_installed_skills(const Backend& backend, const std::optional<std::string>& project_path);

// The text of a skill's description file: from the project's root, then the global root, else
// from the published set (four requests at most, each limited to 45 seconds and 16 MiB; the
// shutdown ends them with k_shutting_down). The text comes with the room it holds in the
// process's memory account, taken before a file is read (a fetched text is counted once it is
// in): whoever holds the text keeps the room with it.
// `skill_folder` must be one plain name ("Invalid skill folder name").
[[nodiscard]] Result<CountedText> get_skill_content(const Backend& backend,
                                                    const std::string& skill_folder,
                                                    const std::optional<std::string>& project_path);

// "Project path must be absolute" unless the path is absent or absolute.
[[nodiscard]] Status check_project_path(const std::optional<std::string>& project_path);

} // namespace quillora
