#include "core/backend/leftover_sweep.hpp"

#include "core/backend/state_store.hpp"
#include "core/history/storage/repository_creation.hpp"
#include "core/projects/project_leftovers.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/rename_record.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/unread_copies.hpp"
#include "core/visual/artifact_leftovers.hpp"
#include "platform/fs/folder.hpp"

#include <string>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

// The sub-folders of `folder` (not links), by name; all of them when `suffix` is empty.
std::vector<fs::path> sub_folders(const fs::path& folder, std::string_view suffix = {}) {
    std::vector<fs::path> found;
    auto listing = Folder::open(folder, Links::NoFollow);
    while (listing) {
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type == EntryType::Folder && (*entry)->name_view().ends_with(suffix))
            found.push_back(folder / (*entry)->name);
    }
    return found;
}

// The folders of the data folder where the program's stores are written atomically: the data
// folder itself, the blob folders of the stored reviews, each proposal's own folder and blob
// folders, the visual reviews' folders, the sync commands' intents and the template previews'
// cache. Never a proposal's workspace or a build's inputs, which hold copies of the user's files.
std::vector<fs::path> data_store_folders(const fs::path& data) {
    std::vector<fs::path> folders{data, data / "blobs", data / "sync-intents",
                                  data / "template-previews"};
    for (auto& blobs : sub_folders(data, ".blobs"))
        folders.push_back(std::move(blobs));
    for (auto& proposal : sub_folders(data / "proposals")) {
        for (auto& blobs : sub_folders(proposal, ".blobs"))
            folders.push_back(std::move(blobs));
        folders.push_back(std::move(proposal));
    }
    for (auto& review : sub_folders(data / "visual-reviews")) {
        for (auto& artifact : sub_folders(review))
            folders.push_back(std::move(artifact));
        folders.push_back(std::move(review));
    }
    return folders;
}

// The artifact folders of the visual reviews: "visual-reviews/<key>/<artifact>".
std::vector<fs::path> artifact_folders(const fs::path& data) {
    std::vector<fs::path> folders;
    for (auto& review : sub_folders(data / "visual-reviews"))
        for (auto& artifact : sub_folders(review))
            folders.push_back(std::move(artifact));
    return folders;
}

} // namespace

void sweep_leftovers(const Backend& backend, const timespec& started) {
    auto shutdown = backend.shutdown_check();
    // The start-up's first step has listed what earlier runs left. A project from a template that
    // a kill cut is registered by a job of its own, so the registry read below may not name it
    // yet: its folder holds no temporary of the program's (the copy writes none).
    if (!backend->start_up.recovered.is_open() &&
        !backend->start_up.recovered.wait_unless(backend.subscribe_shutdown()))
        return;
    remove_orphaned_review_blobs(backend);
    if (auto data = data_folder(backend)) {
        for (const auto& folder : data_store_folders(*data)) {
            if (shutdown.raised())
                return;
            sweep_atomic_temporaries(folder, started);
        }
        // The copies of large project files that a turn's start killed while it held them made.
        remove_left_unread_copies(*data / "proposals");
        // Visual builds that a kill cut: their work folders and a PDF on its way into place.
        for (const auto& artifact : artifact_folders(*data)) {
            if (shutdown.raised())
                return;
            remove_build_leftovers(artifact, started);
        }
    }
    // The program's own folders in the home folder, at any depth: the template library's and
    // the installed skills' (a file written there atomically has its temporary beside it). The
    // rest of ~/.agents is other agent tools': never swept.
    for (const char* own : {".codexorvel", ".agents/skills"}) {
        if (shutdown.raised())
            return;
        sweep_own_folder_temporaries(backend->home / own, started, shutdown);
    }
}

void sweep_project_start_up_leftovers(const Backend& backend, const std::string& project_id,
                                      const timespec& started,
                                      const std::optional<Project>& registered) {
    auto shutdown = backend.shutdown_check();
    auto project =
        registered ? Result<Project>(*registered) : find_project_record(backend, project_id);
    if (!project || shutdown.raised())
        return;
    // A rename a kill cut and its settle failed: the folder is where its record says.
    auto root = with_recorded_rename(backend, *project).root;
    sweep_project_leftovers(root, started, shutdown);
    // The aside folder of a repository's creation that a kill cut short.
    if (auto folder = Folder::open(root, Links::NoFollow); folder && !shutdown.raised())
        remove_abandoned_init_folders(*folder);
}

} // namespace quillora
