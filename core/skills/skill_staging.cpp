#include "core/skills/skill_staging.hpp"

#include "core/skills/skill_folders.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;

namespace {

SkillStepHook& step_hook() {
    static SkillStepHook hook;
    return hook;
}

// How long the removal of a staging folder goes on once the shutdown has come: a small one still
// goes at once, a large one is left to the next start.
constexpr auto k_removal_grace = std::chrono::milliseconds(500);

// Where the staging folders of a skills root lie, and how their names begin.
struct StagingPlace {
    fs::path parent;
    std::string prefix;
};

StagingPlace staging_place(const fs::path& skills_root) {
    std::error_code error;
    auto resolved = fs::canonical(skills_root, error);
    const auto& root = error ? skills_root : resolved;
    auto name = last_component(root);
    std::string text = name && is_valid_utf8(name->native()) ? name->native() : "skills";
    auto parent = root.parent_path();
    if (parent.empty())
        parent = ".";
    return {parent, "." + text + "-installing-"};
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    return name.size() == 36 && parse_uuid(name).has_value();
}

// Puts back every installed copy left aside in the staging `folder` whose name is free in
// `root`, then removes the folder; only its `staged` part when an old copy could not be put back,
// which stays for a later try.
void settle_staging(const fs::path& folder, const fs::path& root,
                    const std::function<bool()>& stop) {
    std::vector<fs::path> names;
    std::error_code error;
    for (fs::directory_iterator it(folder / "aside", error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename());
    bool kept = error && error != std::errc::no_such_file_or_directory;
    for (const auto& name : names) {
        if (entry_exists(root / name))
            continue; // replaced: the old copy goes with the folder
        if (!rename_no_replace(folder / "aside" / name, root / name))
            kept = true;
    }
    (void)remove_tree(kept ? folder / "staged" : folder, stop);
}

} // namespace

SkillStaging::SkillStaging(fs::path root, fs::path folder, std::optional<FileLock> lock,
                           ShutdownCheck stop)
    : m_root(std::move(root)), m_folder(std::move(folder)), m_lock(std::move(lock)),
      m_stop(std::move(stop)) {}

SkillStaging::SkillStaging(SkillStaging&& other) noexcept
    : m_root(std::move(other.m_root)), m_folder(std::exchange(other.m_folder, {})),
      m_lock(std::move(other.m_lock)), m_stop(std::move(other.m_stop)) {}

Result<SkillStaging> SkillStaging::create(const fs::path& skills_root, ShutdownCheck stop) {
    auto place = staging_place(skills_root);
    for (int attempt = 1;; ++attempt) {
        auto folder = place.parent / (place.prefix + new_uuid_v4());
        std::error_code error;
        if (!fs::create_directory(folder, error))
            return failure("Failed to create staging dir: " +
                           os_error_text(error ? error.value() : EEXIST));
        // Another instance's start-up sweep may take the folder before it is locked (it holds
        // the lock, or has removed the folder): a new folder is made then.
        auto locked = FileLock::try_acquire(folder);
        bool swept = locked ? !*locked || !(*locked)->still_names(folder)
                            : locked.error() == os_error_text(ENOENT);
        if (!swept) {
            std::optional<FileLock> lock;
            if (locked)
                lock.emplace(std::move(**locked));
            SkillStaging staging(skills_root, folder, std::move(lock), std::move(stop));
            for (const char* part : {"staged", "aside"})
                if (!fs::create_directory(folder / part, error))
                    return failure("Failed to create staging dir: " +
                                   os_error_text(error ? error.value() : EEXIST));
            return Result<SkillStaging>(std::move(staging));
        }
        if (attempt == 3)
            return failure("Failed to create staging dir: " + os_error_text(EWOULDBLOCK));
    }
}

SkillStaging::~SkillStaging() {
    if (m_folder.empty())
        return;
    skill_step("staging-removal");
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    settle_staging(m_folder, m_root, [&] {
        if (!m_stop.raised())
            return false;
        auto now = std::chrono::steady_clock::now();
        if (!stop_at)
            stop_at = now + k_removal_grace;
        return now >= *stop_at;
    });
}

fs::path SkillStaging::staged(const std::string& name) const {
    return m_folder / "staged" / name;
}

Status SkillStaging::replace(const std::string& name) {
    auto installed = m_root / name;
    auto aside = m_folder / "aside" / name;
    bool existed = entry_exists(installed);
    std::optional<std::string> inner;
    // Renames that never replace: a folder that appeared at a name meanwhile is reported, not
    // overwritten.
    if (existed) {
        if (auto moved = rename_no_replace(installed, aside); !moved)
            inner = fmt::format("Failed to prepare replacement for {}: {}",
                                lossy_path_text(installed), moved.error());
        else
            skill_step("skill-set-aside");
    }
    if (!inner) {
        auto placed = rename_no_replace(staged(name), installed);
        if (placed) {
            // The old copy leaves with the staging folder, never back into the skills root.
            if (existed)
                (void)rename_no_replace(aside, staged(name));
            skill_step("skill-replaced");
            return {};
        }
        inner = fmt::format("Failed to install {}: {}", lossy_path_text(installed), placed.error());
        if (existed) {
            if (auto restored = rename_no_replace(aside, installed); !restored)
                *inner += " Restore also failed: " + restored.error();
        }
    }
    return failure(fmt::format("Failed to replace {} with staged skill '{}': {}",
                               lossy_path_text(installed), name, *inner));
}

void settle_abandoned_skill_staging(const fs::path& skills_root, const ShutdownCheck& shutdown) {
    auto place = staging_place(skills_root);
    std::vector<fs::path> abandoned;
    std::error_code error;
    for (fs::directory_iterator it(place.parent, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code type_error;
        if (is_staging_name(it->path().filename().native(), place.prefix) &&
            it->symlink_status(type_error).type() == fs::file_type::directory)
            abandoned.push_back(it->path());
    }
    auto stop = [&shutdown] { return shutdown.raised(); };
    for (const auto& folder : abandoned) {
        if (shutdown.raised())
            return;
        auto locked = FileLock::try_acquire(folder);
        if (!locked || !*locked)
            continue; // in use, or on a file system without locks
        settle_staging(folder, skills_root, stop);
    }
}

void set_skill_step_hook(SkillStepHook hook) {
    step_hook() = std::move(hook);
}

void skill_step(std::string_view step) {
    if (auto& hook = step_hook())
        hook(step);
}

} // namespace quillora
