#include "core/projects/project_leftovers.hpp"

#include "platform/fs/file_lock.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/uuid.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_trash_prefix = ".quillora-trash-";
// Deeper folders are left: each level holds a descriptor open while the walk is below it.
constexpr std::size_t k_max_depth = 128;

struct Walk {
    const timespec& started;
    const ShutdownCheck& shutdown;
    std::uint64_t device = 0;
    bool trash = true; // the folders a project delete moved aside go too
};

// Where a folder of the walk lies relative to a git folder: the program writes into a git folder
// only its own notes at its top (named "quillora-...") and the exclusions file in its `info`, so
// only their temporaries are its own there, and nothing deeper is entered.
enum class GitLevel { Outside, Top, Info };

// The temporaries of the program's own writes in a folder at `level`.
bool is_own_temporary(std::string_view name, GitLevel level) {
    if (!is_atomic_temporary_name(name))
        return false;
    constexpr std::size_t k_tail = 1 + 36 + 4; // ".<uuid>.tmp"
    auto stem = name.substr(0, name.size() - k_tail);
    switch (level) {
    case GitLevel::Outside:
        return true;
    case GitLevel::Top:
        return stem.starts_with("quillora-");
    case GitLevel::Info:
        return stem == "exclude";
    }
    return false;
}

// The level of the folder `name` of a folder at `level`; none when the walk does not enter it.
std::optional<GitLevel> entered_level(std::string_view name, GitLevel level) {
    switch (level) {
    case GitLevel::Outside:
        return name == ".git" ? GitLevel::Top : GitLevel::Outside;
    case GitLevel::Top:
        if (name == "info")
            return GitLevel::Info;
        return std::nullopt;
    case GitLevel::Info:
        return std::nullopt;
    }
    return std::nullopt;
}

void sweep_folder(Folder& folder, const fs::path& path, std::size_t depth, GitLevel level,
                  const Walk& walk) {
    if (walk.shutdown.raised())
        return;
    std::vector<std::pair<std::string, GitLevel>> folders;
    std::vector<std::string> trash;
    std::vector<std::string> temporaries;
    for (;;) {
        auto entry = folder.next();
        if (!entry || !*entry)
            break;
        auto name = (*entry)->name_view();
        if ((*entry)->type == EntryType::File && is_own_temporary(name, level))
            temporaries.emplace_back(name);
        if ((*entry)->type != EntryType::Folder)
            continue;
        if (walk.trash && level == GitLevel::Outside && is_project_trash_name(name))
            trash.emplace_back(name);
        else if (auto entered = entered_level(name, level))
            folders.emplace_back(name, *entered);
    }
    for (const auto& name : temporaries)
        (void)remove_abandoned_temporary(folder, name, walk.started);
    for (const auto& name : trash) {
        auto info = folder.info(name.c_str());
        if (!info || info->type != EntryType::Folder || info->device != walk.device)
            continue;
        // A delete still running (in this process or another) holds its folder's lock.
        auto locked = FileLock::try_acquire(path / name);
        if (!locked || !*locked)
            continue;
        (void)remove_tree_in(folder, name, info->identity());
    }
    if (depth + 1 >= k_max_depth)
        return;
    for (const auto& [name, entered] : folders) {
        if (walk.shutdown.raised())
            return;
        auto child = folder.open_folder_if_real(name.c_str());
        if (!child || !*child)
            continue;
        auto info = (*child)->own_info();
        if (!info || info->device != walk.device)
            continue; // another file system mounted in the project
        sweep_folder(**child, path / name, depth + 1, entered, walk);
    }
}

// Sweeps the tree at `root` as `walk` asks (its device taken from the root).
void sweep_tree(const fs::path& root, Walk walk) {
    auto folder = Folder::open(root, Links::NoFollow);
    if (!folder)
        return;
    auto info = folder->own_info();
    if (!info)
        return;
    walk.device = info->device;
    sweep_folder(*folder, root, 0, GitLevel::Outside, walk);
}

} // namespace

std::string project_trash_name() {
    return std::string(k_trash_prefix) + new_uuid_v4();
}

bool is_project_trash_name(std::string_view name) {
    return name.starts_with(k_trash_prefix) && is_uuid_v4_text(name.substr(k_trash_prefix.size()));
}

void sweep_project_leftovers(const fs::path& root, const timespec& started,
                             const ShutdownCheck& shutdown) {
    sweep_tree(root, Walk{started, shutdown});
}

void sweep_own_folder_temporaries(const fs::path& folder, const timespec& started,
                                  const ShutdownCheck& shutdown) {
    sweep_tree(folder, Walk{started, shutdown, 0, false});
}

void sweep_atomic_temporaries(const fs::path& folder, const timespec& started) {
    auto opened = Folder::open(folder, Links::NoFollow);
    if (opened)
        (void)remove_atomic_temporaries_written_before(*opened, started);
}

} // namespace quillora
