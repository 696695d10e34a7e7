#include "core/proposals/undo_details.hpp"

#include "core/proposals/project_path_walk.hpp"
#include "platform/fs/file_status.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The project-relative text of `folder`, a path below the canonical root `root`.
std::string relative_text(const fs::path& root, const fs::path& folder) {
    return folder.native().substr(root.native().size() + 1);
}

// Adds to `created` the prefixes of `folder` that end at its components from the `first`
// (counting from 0) on.
void add_folders_from(std::string_view folder, std::size_t first, std::set<std::string>& created) {
    std::size_t component = 0;
    for (std::size_t at = 0; at <= folder.size(); ++component) {
        auto slash = std::min(folder.find('/', at), folder.size());
        if (component >= first)
            created.emplace(folder.substr(0, slash));
        at = slash + 1;
    }
}

// What to note for each changed path.
enum class Noting { ModesAndFolders, Folders };

// Notes, for one changed path resolved by path as `target`, its file's bits (with
// ModesAndFolders) and, when `written`, the folders writing it would create.
void note_by_path(const fs::path& canonical_root, const fs::path& target, const std::string& path,
                  Noting noting, bool written, Journal& journal, std::set<std::string>& created) {
    if (noting == Noting::ModesAndFolders) {
        auto info = file_info_if_present(target, Links::NoFollow);
        if (info && *info && (*info)->type == EntryType::File)
            journal.modes[path] = (*info)->permissions;
    }
    if (!written)
        return;
    for (auto folder = target.parent_path();
         folder.native().size() > canonical_root.native().size(); folder = folder.parent_path()) {
        if (entry_exists(folder))
            break;
        created.insert(relative_text(canonical_root, folder));
    }
}

// note_undo_details and note_folders_to_create: the changed paths checked through one walk of
// the project (a path the rules refuse notes nothing).
void note_changed_paths(TreeWriter& project, Journal& journal, Noting noting) {
    ProjectPathWalk walk(writer_root_folder(project));
    const auto& canonical_root = walk.canonical_root();
    if (!canonical_root)
        return;
    std::set<std::string> created(journal.created_folders.begin(), journal.created_folders.end());
    for (const auto& path : union_paths(journal.before, journal.after)) {
        bool written = journal.after.contains(path);
        if ((noting == Noting::Folders && !written) ||
            !path_changed(journal.before, journal.after, path))
            continue;
        auto place = walk.check(path);
        if (!place)
            continue;
        auto slash = path.rfind('/');
        auto folder = std::string_view(path).substr(0, slash == std::string::npos ? 0 : slash);
        switch (place->along) {
        case PathPlace::Along::Reached:
            if (noting == Noting::ModesAndFolders && place->entry &&
                place->entry->type == EntryType::File)
                journal.modes[path] = place->entry->permissions;
            break;
        case PathPlace::Along::Missing:
            if (written)
                add_folders_from(folder, place->real_folders, created);
            break;
        case PathPlace::Along::NotFolder:
            // What lies below a file is missing; the file itself is not created.
            if (written)
                add_folders_from(folder, place->real_folders + 1, created);
            break;
        case PathPlace::Along::ByPath:
            note_by_path(*canonical_root, place->resolved, path, noting, written, journal, created);
            break;
        }
    }
    // In path order a folder comes before everything below it.
    journal.created_folders.assign(created.begin(), created.end());
}

} // namespace

void note_undo_details(TreeWriter& project, Journal& journal) {
    journal.modes.clear();
    journal.created_folders.clear();
    note_changed_paths(project, journal, Noting::ModesAndFolders);
}

void note_folders_to_create(TreeWriter& project, Journal& journal) {
    note_changed_paths(project, journal, Noting::Folders);
}

} // namespace quillora
