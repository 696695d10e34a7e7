#include "platform/fs/remove_tree.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/path_operations.hpp"


namespace quillora {

namespace {

Status empty_folder(Folder& folder) {
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return {};
        if (entry->type == EntryType::Folder) {
            auto child = TRY(folder.open_folder(entry->name));
            TRY(empty_folder(child));
        }
        TRY(folder.remove(entry->name, entry->type));
    }
}

} // namespace

Status remove_tree(const std::filesystem::path& folder) {
    auto opened = Folder::open(folder, Links::NoFollow);
    if (!opened) {
        auto info = file_info(folder, Links::NoFollow);
        if (info && info->type != EntryType::Folder)
            return remove_file(folder);
        return failure(opened.error());
    }
    TRY(empty_folder(*opened));
    return remove_empty_folder(folder);
}

} // namespace quillora
