#pragma once

#include "core/backend/backend.hpp"
#include "core/skills/skill_folders.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillora {

// Installs every skill found at or below `source_path` into the global skills root, flat, under
// its cleaned-up folder name, replacing an installed skill of that name. A selection that
// overlaps the skills root (a skill inside the folder it would replace, or a skill holding the
// root) is refused before any change. The source is only read. Every skill is first copied
// whole into a staging folder beside the root (SkillStaging); then each installed skill of
// those names is replaced by its new copy in one rename, so that it is at every moment either
// its old copy or the complete new one. The backend's shutdown, asked between the entries of
// the search and of each copy, stops the import with k_shutting_down before any installed skill
// is touched; once the replacing has begun it ends. A failure (an invalid name, a copy that
// fails) installs the skills copied before it and answers the failure. The staging folder is
// removed in every case (what a shutdown leaves of it goes at the next start). Returns the
// records in path order, each read from the new copy. Calling thread; opens no operation.
[[nodiscard]] Result<std::vector<InstalledSkill>>
import_skill_from_folder(const Backend& backend, const std::filesystem::path& source_path);

// Removes the installed skill of that folder name (the first found under the global root). A
// skill that is a link is removed as a link. The skill leaves the root in one rename, into a
// staging folder beside it, from which its files are removed; once the shutdown has begun that
// removal goes on for a moment at most and the next start's sweep removes the rest.
[[nodiscard]] Status delete_installed_skill(const Backend& backend,
                                            const std::string& skill_folder);

// Removes the whole skills root (a link as a link); nothing when it does not exist.
[[nodiscard]] Status uninstall_scientific_skills(const Backend& backend,
                                                 const std::optional<std::string>& project_path);

} // namespace quillora
