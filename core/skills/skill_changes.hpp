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
// root) is refused before any change. The source is only read. Returns the records in path
// order, each read from its installed copy. The backend's shutdown, asked before each skill and
// each copied entry, stops the import with k_shutting_down, and every folder it copied (the one
// cut short included) is removed again; an installed skill it had replaced before stays removed.
// Calling thread; opens no operation.
[[nodiscard]] Result<std::vector<InstalledSkill>>
import_skill_from_folder(const Backend& backend, const std::filesystem::path& source_path);

// Removes the installed skill of that folder name (the first found under the global root). A
// skill that is a link is removed as a link.
[[nodiscard]] Status delete_installed_skill(const Backend& backend,
                                            const std::string& skill_folder);

// Removes the whole skills root (a link as a link); nothing when it does not exist.
[[nodiscard]] Status uninstall_scientific_skills(const Backend& backend,
                                                 const std::optional<std::string>& project_path);

} // namespace quillora
