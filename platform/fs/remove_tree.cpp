#include "platform/fs/remove_tree.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/path_operations.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillora {

namespace {

using Identity = FileIdentity;

Result<Identity> identity_of(const Folder& folder) {
    return folder.identity();
}

// One level of the descent: the folder's name in its parent and its identity, so that the way
// back up can be checked without keeping the folder open.
struct Level {
    std::string name;
    Identity identity;
};

// Empties `root` holding one open folder at a time, whatever the depth: a subfolder is entered
// at once (its parent closed), and once it is empty the walk climbs back through "..", checks
// that it arrived in the folder it came from, removes the empty child and lists the parent
// again from its start (what was removed is gone from the listing).
Status empty_folder(Folder root, const std::function<bool()>& stop) {
    std::vector<Level> levels; // below the root
    Identity root_identity = TRY(identity_of(root));
    std::optional<Folder> current(std::move(root));
    for (;;) {
        std::optional<Folder> child;
        std::string child_name;
        while (!child) {
            auto entry = TRY(current->next());
            if (!entry)
                break;
            if (entry->type == EntryType::Folder) {
                auto opened = TRY(current->open_folder_if_real(entry->name));
                if (opened) {
                    child_name = entry->name;
                    child.emplace(std::move(*opened));
                    break;
                }
                entry->type = EntryType::Other; // no longer a folder: removed as an entry
            }
            if (stop && stop())
                return failure(k_removal_stopped);
            TRY(current->remove(entry->name, entry->type));
        }
        if (child) {
            Identity identity = TRY(identity_of(*child));
            levels.push_back({std::move(child_name), identity});
            current.emplace(std::move(*child));
            continue;
        }
        if (levels.empty())
            return {};
        auto parent = TRY(current->open_folder(".."));
        const Identity& expected =
            levels.size() >= 2 ? levels[levels.size() - 2].identity : root_identity;
        if (TRY(identity_of(parent)) != expected)
            return failure("folder moved while it was being removed");
        current.emplace(std::move(parent));
        if (stop && stop())
            return failure(k_removal_stopped);
        TRY(current->remove(levels.back().name.c_str(), EntryType::Folder));
        levels.pop_back();
    }
}

} // namespace

Status remove_tree(const std::filesystem::path& folder) {
    return remove_tree(folder, {});
}

Status remove_tree(const std::filesystem::path& folder, const std::function<bool()>& stop) {
    auto opened = Folder::open(folder, Links::NoFollow);
    if (!opened) {
        auto info = file_info(folder, Links::NoFollow);
        if (info && info->type != EntryType::Folder)
            return remove_file(folder);
        return failure(opened.error());
    }
    TRY(empty_folder(std::move(*opened), stop));
    return remove_empty_folder(folder);
}

Status remove_tree_in(const Folder& parent, const std::string& name, const FileIdentity& expected) {
    auto child = TRY(parent.open_folder_if_real(name.c_str()));
    if (!child || TRY(child->identity()) != expected)
        return failure(name + ": not the folder expected");
    TRY(empty_folder(std::move(*child), {}));
    return parent.remove(name.c_str(), EntryType::Folder);
}

} // namespace quillora
