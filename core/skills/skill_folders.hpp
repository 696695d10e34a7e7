#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/shutdown_check.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillora {

// What the front end knows of one installed skill. `id` and `folder` are the folder's name.
struct InstalledSkill {
    std::string id;
    std::string name;
    std::string domain;
    std::string description;
    std::string folder;
};

struct SkillsStatus {
    bool installed = false;
    std::uint64_t skill_count = 0;
    std::string location;
};

[[nodiscard]] nlohmann::ordered_json installed_skill_json(const InstalledSkill& skill);
[[nodiscard]] nlohmann::ordered_json skills_status_json(const SkillsStatus& status);

// `<project path>/.agents/skills` when a project path is given (used unchanged, even empty),
// else `<home>/.agents/skills`. Touches no file.
[[nodiscard]] std::filesystem::path skills_root(const Backend& backend,
                                                const std::optional<std::string>& project_path);

// Creates the skills root with its parents; fails with "Cannot create <root>. Check its
// permissions.".
[[nodiscard]] Status ensure_skills_root(const Backend& backend, const std::filesystem::path& root);

// The folder name a skill is installed under: ASCII letters lower-cased, digits and "_" kept,
// everything else "-", then leading and trailing "-" removed. May be empty.
[[nodiscard]] std::string sanitize_skill_folder_name(std::string_view name);

// The folder's description file: SKILL.md, skill.md, else the first listed file whose name is
// "skill.md" in any ASCII letter case (links to files count). Every error counts as "none".
[[nodiscard]] std::optional<std::filesystem::path>
find_skill_md(const std::filesystem::path& folder);

// Appends every skill folder at or below `folder`, depth first in listing order. A skill folder
// is not descended into; links to folders are never followed. Unreadable parts are left out.
void collect_skill_folders(const std::filesystem::path& folder,
                           std::vector<std::filesystem::path>& found);

// The same, asking `shutdown` before each folder entry: once it is raised the search ends with
// k_shutting_down, `found` holding what was found so far. It fails for nothing else.
[[nodiscard]] Status collect_skill_folders(const std::filesystem::path& folder,
                                           std::vector<std::filesystem::path>& found,
                                           const ShutdownCheck& shutdown);

// The first folder whose last component is valid UTF-8 and equals `name` byte for byte.
[[nodiscard]] std::optional<std::filesystem::path>
find_skill_folder(std::vector<std::filesystem::path> folders, std::string_view name);

// Copies the tree at `source` into `destination` (created with its parents), replacing files of
// the same names and keeping others. Links to folders are copied as folders; a link back to a
// folder that is being copied fails with "Failed to copy <entry>: Too many levels of symbolic
// links". Stops at the first failure ("Failed to create dir ...", "Failed to read dir ...",
// "Failed to copy ...", or k_shutting_down once `shutdown`, asked before each entry, is raised),
// leaving what it copied.
[[nodiscard]] Status copy_dir_recursive(const std::filesystem::path& source,
                                        const std::filesystem::path& destination,
                                        const ShutdownCheck& shutdown);

// The record of the skill in `folder`, read from its description file; none when there is no
// description file readable as UTF-8 or the path has no last component.
[[nodiscard]] std::optional<InstalledSkill>
read_installed_skill(const std::filesystem::path& folder);

// The record read from the text of a description file, for a folder named `folder_name`.
[[nodiscard]] InstalledSkill parse_installed_skill(std::string_view text,
                                                   const std::string& folder_name);

// The path's last component ("pack" for "/x/pack/"); none for "/", "." or "..".
[[nodiscard]] std::optional<std::filesystem::path>
last_component(const std::filesystem::path& path);

// Orders paths component by component, each component by its bytes.
[[nodiscard]] bool path_less(const std::filesystem::path& left, const std::filesystem::path& right);

// Whether `path` equals `prefix` or lies below it, compared component by component.
[[nodiscard]] bool path_starts_with(const std::filesystem::path& path,
                                    const std::filesystem::path& prefix);

} // namespace quillora
