#include "core/skills/skill_staging.hpp"

#include "core/skills/skill_folders.hpp"
#include "platform/fs/entry_exchange.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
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

// The names of the entries of `folder`; nothing more once it cannot be read to its end (`complete`
// is then false).
std::vector<std::string> entry_names(Folder& folder, bool& complete) {
    std::vector<std::string> names;
    complete = true;
    for (;;) {
        auto entry = folder.next();
        if (!entry) {
            complete = false;
            return names;
        }
        if (!*entry)
            return names;
        names.emplace_back((*entry)->name);
    }
}

// Puts back every installed copy left aside in the staging `folder` whose name is free in
// `root`, then removes the folder; only its `staged` part when an old copy could not be put back,
// which stays for a later try. Works through the open folders: a link planted at the staging
// folder or at its `aside` is never followed, so nothing from elsewhere is moved into the root.
void settle_staging(const fs::path& folder, const fs::path& root,
                    const std::function<bool()>& stop) {
    bool kept = false;
    auto staging = Folder::open(folder, Links::NoFollow);
    if (!staging)
        return; // gone, or not a folder: nothing of it is removed
    auto aside = staging->open_folder_if_real("aside");
    if (!aside) {
        // No `aside` at all (a run killed before it made one, or an empty folder): nothing was
        // set aside, and the whole folder goes.
        kept = aside.error() != os_error_text(ENOENT);
    } else if (*aside) {
        bool complete = true;
        auto names = entry_names(**aside, complete);
        kept = !complete;
        auto skills = names.empty() ? Result<Folder>(failure("")) : Folder::open(root);
        for (const auto& name : names) {
            if (!skills) {
                kept = true;
                break;
            }
            if (skills->info(name.c_str()))
                continue; // replaced: the old copy goes with the folder
            if (!(*aside)->rename(name.c_str(), *skills, name.c_str(), Replace::Never))
                kept = true;
        }
    }
    // Only while the name still holds the folder settled above.
    auto identity = staging->identity();
    auto now = file_info(folder, Links::NoFollow);
    if (!identity || !now || now->type != EntryType::Folder || now->identity() != *identity)
        return;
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

namespace {

// Swaps the new copy in `staged` with the installed entry of the same name in `root` in one step,
// where the file system can: the old copy then stands in `staged`, and the name was never empty.
Result<Exchanged> swap_in(const fs::path& staged, const fs::path& root, const std::string& name) {
    auto from = TRY(Folder::open(staged, Links::NoFollow));
    auto to = TRY(Folder::open(root));
    return exchange_entries(from, name.c_str(), to, name.c_str());
}

} // namespace

Status SkillStaging::replace(const std::string& name) {
    auto installed = m_root / name;
    auto aside = m_folder / "aside" / name;
    bool existed = entry_exists(installed);
    std::optional<std::string> inner;
    if (existed) {
        auto swapped = swap_in(m_folder / "staged", m_root, name);
        if (swapped && *swapped == Exchanged::Yes) {
            // The old copy leaves with the staging folder, never back into the skills root.
            skill_step("skill-replaced");
            return {};
        }
        if (!swapped)
            inner = fmt::format("Failed to install {}: {}", lossy_path_text(installed),
                                swapped.error());
    }
    // Where the file system cannot swap, the installed copy is set aside and the new one moved
    // in: two renames that never replace, between which the name is empty for a moment (the
    // start-up sweep puts the old copy back if the process ends there).
    if (existed && !inner) {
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
