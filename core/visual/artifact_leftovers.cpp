/*
 * Names, locks and sweeps away the temporary items of a visual build. The sweep lists the artifact
 * folder once, then judges each work folder by its age and by whether its lock can be taken, and
 * tries to delete the ones it could lock. A work folder it has to leave alone counts as a running
 * build, and that in turn keeps output.tmp. Because the lock from hold_build_work_folder is what
 * makes the sweep pass a folder by, a build has to keep it for as long as it uses the folder.
 */
#include "core/visual/artifact_leftovers.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/uuid.hpp"

#include <vector>

namespace quillora {

namespace {

constexpr std::string_view k_work_prefix = "build-";
constexpr const char* k_output_temporary = "output.tmp";

} // namespace

std::string build_work_folder_name() {
    return std::string(k_work_prefix) + new_uuid_v4();
}

bool is_build_work_folder_name(std::string_view name) {
    return name.starts_with(k_work_prefix) && is_uuid_v4_text(name.substr(k_work_prefix.size()));
}

Result<FileLock> hold_build_work_folder(const std::filesystem::path& work) {
    auto held = TRY(FileLock::try_acquire(work));
    if (!held)
        return failure("Resource temporarily unavailable (os error 11)");
    return std::move(*held);
}

void remove_build_leftovers(const std::filesystem::path& artifact,
                            const std::optional<timespec>& before) {
    auto old_enough = [&](const FileInfo& info) {
        return !before || is_before(info.modified, *before);
    };
    auto folder = Folder::open(artifact, Links::NoFollow);
    if (!folder)
        return;
    // Names are gathered first and acted on after the listing ends, so that nothing is removed
    // from the folder while it is being read.
    std::vector<std::string> work_folders;
    bool output_temporary = false;
    for (;;) {
        auto entry = folder->next();
        if (!entry || !*entry)
            break;
        auto name = (*entry)->name_view();
        bool work = before ? is_build_work_folder_name(name) : name.starts_with(k_work_prefix);
        if ((*entry)->type == EntryType::Folder && work)
            work_folders.emplace_back(name);
        else if ((*entry)->type == EntryType::File && name == k_output_temporary)
            output_temporary = true;
    }
    bool running = false;
    for (const auto& name : work_folders) {
        // A build begun after `before` may not hold its lock yet; one begun before and still
        // running holds it.
        auto info = folder->info(name.c_str());
        if (!info || info->type != EntryType::Folder || !old_enough(*info)) {
            running = true;
            continue;
        }
        // The lock stays in `locked` until the end of this round, so it is still held during the
        // removal below.
        auto locked = FileLock::try_acquire(artifact / name);
        if (!locked || !*locked) {
            running = true;
            continue;
        }
        (void)remove_tree_in(*folder, name, info->identity());
    }
    if (!output_temporary || running)
        return;
    // The PDF of a build of this run is written after the run began.
    auto info = folder->info(k_output_temporary);
    if (info && info->type == EntryType::File && old_enough(*info))
        (void)folder->remove(k_output_temporary, EntryType::File);
}

} // namespace quillora
