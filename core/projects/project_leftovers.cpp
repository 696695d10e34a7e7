#include "core/projects/project_leftovers.hpp"

#include "platform/fs/file_lock.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/uuid.hpp"

#include <optional>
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
};

void sweep_folder(Folder& folder, const fs::path& path, std::size_t depth, bool in_git,
                  const Walk& walk) {
    if (walk.shutdown.raised())
        return;
    std::vector<std::string> folders;
    std::vector<std::string> trash;
    std::vector<std::string> temporaries;
    for (;;) {
        auto entry = folder.next();
        if (!entry || !*entry)
            break;
        auto name = (*entry)->name_view();
        if ((*entry)->type == EntryType::File && is_atomic_temporary_name(name))
            temporaries.emplace_back(name);
        if ((*entry)->type != EntryType::Folder)
            continue;
        if (is_project_trash_name(name))
            trash.emplace_back(name);
        else if (!in_git || name == "info")
            folders.emplace_back(name);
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
    for (const auto& name : folders) {
        if (walk.shutdown.raised())
            return;
        auto child = folder.open_folder_if_real(name.c_str());
        if (!child || !*child)
            continue;
        auto info = (*child)->own_info();
        if (!info || info->device != walk.device)
            continue; // another file system mounted in the project
        sweep_folder(**child, path / name, depth + 1, in_git || name == ".git", walk);
    }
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
    auto folder = Folder::open(root, Links::NoFollow);
    if (!folder)
        return;
    auto info = folder->own_info();
    if (!info)
        return;
    Walk walk{started, shutdown, info->device};
    sweep_folder(*folder, root, 0, false, walk);
}

void sweep_atomic_temporaries(const fs::path& folder, const timespec& started) {
    auto opened = Folder::open(folder, Links::NoFollow);
    if (opened)
        (void)remove_atomic_temporaries_written_before(*opened, started);
}

} // namespace quillora
