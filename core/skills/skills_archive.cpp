#include "core/skills/skills_archive.hpp"

#include "core/skills/skill_folders.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quillora {

namespace fs = std::filesystem;

namespace {

void remove_quietly(const fs::path& folder) {
    (void)remove_tree(folder);
}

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
    if (sorted)
        std::ranges::sort(folders, path_less);
    return folders;
}

bool holds_skills(const fs::path& folder) {
    std::vector<fs::path> found;
    collect_skill_folders(folder, found);
    return !found.empty();
}

// "<parent>/.<name><suffix>" for a sibling of `path`; `fallback` stands in for a name that is
// missing or not UTF-8.
fs::path hidden_sibling(const fs::path& path, std::string_view fallback, std::string_view suffix) {
    auto name = last_component(path);
    std::string text =
        name && is_valid_utf8(name->native()) ? name->native() : std::string(fallback);
    auto parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    return parent / ("." + text + std::string(suffix));
}

} // namespace

void clear_extraction_folders(const fs::path& install_temp, const ShutdownCheck& shutdown) {
    (void)remove_tree(install_temp / "repo", shutdown.callback());
    (void)remove_tree(install_temp / "repo-raw", shutdown.callback());
}

Status extract_skills_archive(std::span<const std::uint8_t> archive, const fs::path& install_temp,
                              const UnpackLimits& limits) {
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
    fs::create_directories(skills_root, error);
    if (error)
        return failure("Failed to create target dir: " + os_error_text(error));
    std::vector<fs::path> skill_folders;
    collect_skill_folders(*source, skill_folders);
    std::ranges::sort(skill_folders, path_less);
    if (skill_folders.empty())
        return failure("No skills found in downloaded repository");
    auto staging = hidden_sibling(skills_root, "skills", "-installing-" + new_uuid_v4());
    fs::create_directories(staging, error);
    if (error)
        return failure("Failed to create staging dir: " + os_error_text(error));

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
        if (shutdown.raised()) {
            remove_quietly(staging);
            return failure(k_shutting_down);
        }
        if (auto copied = copy_dir_recursive(folder, staging / *name, shutdown); !copied) {
            remove_quietly(staging);
            return failure(copied.error());
        }
        staged.push_back(name->native());
    }

    for (const auto& name : staged) {
        auto installed = skills_root / name;
        auto backup = hidden_sibling(installed, "skill", "-backup-" + new_uuid_v4());
        bool existed = fs::exists(fs::symlink_status(installed, error));
        std::optional<std::string> inner;
        // Renames that never replace: a folder that appeared at a name meanwhile is reported,
        // not overwritten.
        if (existed) {
            if (auto moved = rename_no_replace(installed, backup); !moved)
                inner = fmt::format("Failed to prepare replacement for {}: {}",
                                    lossy_path_text(installed), moved.error());
        }
        if (!inner) {
            auto placed = rename_no_replace(staging / name, installed);
            if (placed) {
                if (existed)
                    remove_quietly(backup);
                continue;
            }
            inner =
                fmt::format("Failed to install {}: {}", lossy_path_text(installed), placed.error());
            if (existed) {
                if (auto restored = rename_no_replace(backup, installed); !restored)
                    *inner += " Restore also failed: " + restored.error();
            }
        }
        remove_quietly(staging);
        return failure(fmt::format("Failed to replace {} with staged skill '{}': {}",
                                   lossy_path_text(installed), name, *inner));
    }
    remove_quietly(staging);
    return staged.size();
}

} // namespace quillora
