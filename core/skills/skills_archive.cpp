/*
 * Turns the bytes of a downloaded tar.gz into installed skills in two calls that meet at a folder
 * on disk. extract_skills_archive unpacks into `repo-raw` and renames one top-level folder to
 * `repo`; install_skills_from_archive is given such a folder, finds where its skills lie and
 * copies them through a SkillStaging. Both rely on find_skills_source, so the folder picked after
 * unpacking passes the same test as the one installed from.
 */
#include "core/skills/skills_archive.hpp"

#include "core/skills/skill_folders.hpp"
#include "core/skills/skill_staging.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The folder's entries that are folders (links to folders count), sorted; none when it cannot
// be listed.
std::vector<fs::path> subfolders(const fs::path& folder, bool sorted) {
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return folders;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            break;
        if (is_directory_following_links(entries->path()))
            folders.push_back(entries->path());
    }
    // directory_iterator promises no order, so sorting is what makes a choice of the first folder
    // repeatable.
    if (sorted)
        std::ranges::sort(folders, path_less);
    return folders;
}

bool holds_skills(const fs::path& folder) {
    std::vector<fs::path> found;
    collect_skill_folders(folder, found);
    return !found.empty();
}

} // namespace

void clear_extraction_folders(const fs::path& install_temp, const ShutdownCheck& shutdown) {
    (void)remove_tree(install_temp / "repo", shutdown.callback());
    (void)remove_tree(install_temp / "repo-raw", shutdown.callback());
}

Status extract_skills_archive(std::span<const std::uint8_t> archive, const fs::path& install_temp,
                              const UnpackLimits& limits) {
    // A leftover `repo` would make the rename below fail, since it never replaces, and a leftover
    // `repo-raw` would add folders of an earlier archive to the choice.
    clear_extraction_folders(install_temp, ShutdownCheck(limits.cancelled));
    auto raw = install_temp / "repo-raw";
    std::error_code error;
    fs::create_directories(raw, error);
    if (error)
        return failure("Failed to create extraction dir: " + os_error_text(error));
    if (auto unpacked = unpack_tar_gz(archive, raw, limits); !unpacked)
        return failure("Failed to extract tarball: " + unpacked.error());
    auto folders = subfolders(raw, true);
    if (folders.empty())
        return failure("Downloaded tarball did not contain a repository directory");
    // With `docs` (no skill in it) and `tools/skills/<skill>` unpacked, `docs` sorts first but
    // `tools` is moved. When no folder holds a skill, the first is moved all the same, and the
    // lack is reported later by install_skills_from_archive.
    auto chosen = std::ranges::find_if(
        folders, [](const fs::path& folder) { return find_skills_source(folder).has_value(); });
    if (chosen == folders.end())
        chosen = folders.begin();
    if (auto moved = rename_no_replace(*chosen, install_temp / "repo"); !moved)
        return failure("Failed to prepare extracted repo: " + moved.error());
    (void)remove_tree(raw, limits.cancelled);
    return {};
}

std::optional<fs::path> find_skills_source(const fs::path& repository) {
    // The first candidate with a skill wins: `skills` hides `scientific-skills` even when both
    // hold some.
    for (const auto& candidate :
         {repository / "skills", repository / "scientific-skills", repository}) {
        if (holds_skills(candidate))
            return candidate;
    }
    for (const auto& folder : subfolders(repository, false))
        if (holds_skills(folder))
            return folder;
    return std::nullopt;
}

Result<std::uint64_t> install_skills_from_archive(const fs::path& repository,
                                                  const fs::path& skills_root,
                                                  const ShutdownCheck& shutdown) {
    auto source = find_skills_source(repository);
    if (!source)
        return failure("skills directory not found in downloaded repo at " +
                       lossy_path_text(repository));
    std::error_code error;
    // SkillStaging::create needs an existing root, so the root is made first.
    fs::create_directories(skills_root, error);
    if (error)
        return failure("Failed to create target dir: " + os_error_text(error));
    std::vector<fs::path> skill_folders;
    collect_skill_folders(*source, skill_folders);
    std::ranges::sort(skill_folders, path_less);
    if (skill_folders.empty())
        return failure("No skills found in downloaded repository");
    auto staging = SkillStaging::create(skills_root, shutdown);
    if (!staging)
        return std::unexpected(std::move(staging).error());

    // Copying and replacing are separate passes: every copy is complete before the first
    // replacement, so a failed copy or a shutdown returns from the first loop with the installed
    // skills untouched.
    std::vector<std::string> staged;
    std::set<std::string> seen;
    for (const auto& folder : skill_folders) {
        auto name = last_component(folder);
        if (!name || !is_valid_utf8(name->native()))
            continue;
        // Two skills of one name: the first in path order wins, so that every staged name is
        // staged exactly once.
        if (!seen.insert(name->native()).second)
            continue;
        TRY(shutdown.status());
        skill_step("skill-copy");
        TRY(copy_dir_recursive(folder, staging->staged(name->native()), shutdown));
        staged.push_back(name->native());
    }
    skill_step("skills-staged");
    for (const auto& name : staged)
        TRY(staging->replace(name));
    // Counts staged names, not folders found: `a/x`, `b/x`, `c/y` and one whose name is not valid
    // UTF-8 are four folders but give 2.
    return staged.size();
}

} // namespace quillora
