#include "core/skills/skill_changes.hpp"

#include "core/projects/project_handle.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/skill_staging.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

namespace fs = std::filesystem;

namespace {

bool same_path(const fs::path& a, const fs::path& b) {
    return path_starts_with(a, b) && path_starts_with(b, a);
}

// The installed folder name of a selected skill folder; none when it has no usable name.
std::optional<std::string> installed_name(const fs::path& skill_folder) {
    auto last = last_component(skill_folder);
    if (!last || !is_valid_utf8(last->native()))
        return std::nullopt;
    auto name = sanitize_skill_folder_name(last->native());
    if (name.empty())
        return std::nullopt;
    return name;
}

// Refuses selections that would lose the source or copy a folder into itself: a skill folder
// inside the installed folder it replaces (which goes once its new copy is in), or a skill folder
// that holds the skills root (and so the staging folder beside it).
Status check_overlap(const std::vector<fs::path>& skill_folders, const fs::path& root) {
    std::error_code error;
    auto canonical_root = fs::weakly_canonical(root, error);
    if (error)
        return {};
    for (const auto& folder : skill_folders) {
        auto name = installed_name(folder);
        auto source = canonical_path(folder);
        if (!name || !source)
            continue; // refused in order by the import itself
        if (path_starts_with(canonical_root, *source))
            return failure("Selected skill folder overlaps the skills folder");
        auto target = canonical_path(root / *name);
        if (target && !same_path(*source, *target) && path_starts_with(*source, *target))
            return failure("Selected skill folder overlaps the skills folder");
    }
    return {};
}

} // namespace

Result<std::vector<InstalledSkill>> import_skill_from_folder(const Backend& backend,
                                                             const fs::path& source_path) {
    if (!is_directory_following_links(source_path))
        return failure("Selected path is not a folder");
    auto shutdown = backend.shutdown_check();
    std::vector<fs::path> skill_folders;
    skill_step("skill-search");
    TRY(collect_skill_folders(source_path, skill_folders, shutdown));
    std::ranges::stable_sort(skill_folders, path_less);
    if (skill_folders.empty())
        return failure(
            "Selected folder does not contain any agent skills. A skill must contain SKILL.md.");
    auto root = skills_root(backend, std::nullopt);
    TRY(check_overlap(skill_folders, root));
    std::error_code error;
    fs::create_directories(root, error);
    if (error || !is_directory_following_links(root))
        return failure(fmt::format(
            "Failed to create skills dir {}: {}", lossy_path_text(root),
            os_error_text(error ? error : std::make_error_code(std::errc::not_a_directory))));

    // Every new copy is made complete in the staging folder first; only then do the installed
    // skills give way, one rename each. A stop before that changes nothing installed; a failure
    // installs what was copied before it, as an import that got that far would have.
    auto staging = TRY(SkillStaging::create(root, shutdown));
    std::vector<std::string> staged;
    auto install_staged = [&]() -> Status {
        for (const auto& name : staged)
            TRY(staging.replace(name));
        return {};
    };
    auto failed = [&](std::string message) -> Result<std::vector<InstalledSkill>> {
        if (shutdown.raised())
            return failure(k_shutting_down);
        (void)install_staged();
        return failure(std::move(message));
    };
    std::vector<InstalledSkill> imported;
    for (const auto& folder : skill_folders) {
        if (shutdown.raised())
            return failure(k_shutting_down);
        auto name = installed_name(folder);
        if (!name)
            return failed("Selected skill folder has an invalid name");
        auto target = root / *name;
        auto source = canonical_path(folder);
        if (!source)
            return failed("Failed to resolve selected skill folder: " + source.error());
        if (exists_following_links(target)) {
            auto existing = canonical_path(target);
            if (!existing)
                return failed("Failed to resolve existing skill folder: " + existing.error());
            if (same_path(*source, *existing)) {
                auto skill = read_installed_skill(target);
                if (!skill)
                    return failed("Selected skill folder has an unreadable SKILL.md");
                imported.push_back(std::move(*skill));
                continue;
            }
        }
        // Only a complete copy is installed, also when a later skill fails; a second skill of
        // the same name replaces the first one's copy.
        auto copy = staging.staged(*name);
        std::erase(staged, *name);
        if (entry_exists(copy)) {
            if (auto removed = remove_tree(copy); !removed)
                return failed(fmt::format("Failed to replace existing skill {}: {}",
                                          lossy_path_text(target), removed.error()));
        }
        skill_step("skill-copy");
        if (auto copied = copy_dir_recursive(folder, copy, shutdown); !copied)
            return failed(std::move(copied).error());
        auto skill = read_installed_skill(copy);
        if (!skill)
            return failed("Imported skill has an unreadable SKILL.md");
        staged.push_back(*name);
        imported.push_back(std::move(*skill));
    }
    if (shutdown.raised())
        return failure(k_shutting_down);
    skill_step("skills-staged");
    TRY(install_staged());
    return imported;
}

Status delete_installed_skill(const Backend& backend, const std::string& skill_folder) {
    if (trim_ascii_space(skill_folder).empty())
        return failure("Skill folder cannot be empty");
    auto root = skills_root(backend, std::nullopt);
    if (!exists_following_links(root))
        return failure("No global skills directory found");
    auto canonical_root = canonical_path(root);
    if (!canonical_root)
        return failure("Failed to resolve global skills directory: " + canonical_root.error());
    std::vector<fs::path> folders;
    TRY(collect_skill_folders(root, folders, backend.shutdown_check()));
    auto found = find_skill_folder(std::move(folders), skill_folder);
    if (!found)
        return failure(fmt::format("Skill '{}' is not installed", skill_folder));
    auto canonical_skill = canonical_path(*found);
    if (!canonical_skill)
        return failure("Failed to resolve skill folder: " + canonical_skill.error());
    if (!path_starts_with(*canonical_skill, *canonical_root))
        return failure("Refusing to delete a skill outside ~/.agents/skills");
    // One rename takes the skill out of the skills root whole; its files are then removed from
    // the staging folder, a removal that the shutdown cuts short after a moment and the next
    // start's sweep finishes. Never half a skill at its name.
    auto name = last_component(*found);
    if (auto staging = SkillStaging::create(root, backend.shutdown_check()); staging && name) {
        if (rename_no_replace(*found, staging->staged(name->string())))
            return {};
        // Not movable there (another file system): removed where it is.
    }
    // The folder as found, so that a skill (or a root) that is a link goes as a link.
    if (auto removed = remove_tree(*found); !removed)
        return failure(fmt::format("Failed to delete skill {}: {}", skill_folder, removed.error()));
    return {};
}

namespace {

// Removes "<project>/.agents/skills" through the project's handle. A link at the project path is
// refused, unprefixed, as every command that names a project refuses it, whether or not what it
// leads to holds skills; a project folder that cannot be opened holds none (as the listing finds).
Status remove_project_skills(const fs::path& project) {
    auto handle = open_project_handle(project);
    if (!handle) {
        if (handle.error().ends_with(ProjectHandle::k_project_folder_is_link))
            return failure(handle.error());
        return {};
    }
    auto removed = [&]() -> Status {
        if (!TRY(handle->enter_existing(".agents")))
            return {};
        TRY(handle->remove_tree("skills"));
        return {};
    }();
    if (!removed)
        return failure("Failed to remove skills: " + removed.error());
    return {};
}

} // namespace

Status uninstall_scientific_skills(const Backend& backend,
                                   const std::optional<std::string>& project_path) {
    TRY(check_project_path(project_path));
    if (project_path)
        return remove_project_skills(fs::path(*project_path));
    auto root = skills_root(backend, project_path);
    if (!exists_following_links(root))
        return {};
    if (auto removed = remove_tree(root); !removed)
        return failure("Failed to remove skills: " + removed.error());
    return {};
}

} // namespace quillora
