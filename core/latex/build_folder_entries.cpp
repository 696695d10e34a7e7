/*
 * Two depth-first walks over an open folder's listing: one deletes entries as it meets them, the
 * other stops at its first match. Both use the listing up through next(), and each subfolder is
 * walked through its own opening.
 */
#include "core/latex/build_folder_entries.hpp"

namespace quillora {

Status remove_unsafe_entries(Folder& folder) {
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return {};
        if (entry->type == EntryType::Folder) {
            auto child = TRY(folder.open_folder(entry->name));
            // A failure below ends the whole walk; what was already removed stays removed.
            TRY(remove_unsafe_entries(child));
            continue;
        }
        if (entry->type == EntryType::File) {
            // The count is read afresh for each name: if a and b are one file with count 2, a is
            // removed, then b shows 1 and stays.
            auto info = TRY(folder.info(entry->name));
            if ((info.type == EntryType::File && info.link_count == 1) ||
                info.type == EntryType::Folder)
                continue;
            // A second name, or anything put at the file's name since the listing.
            TRY(folder.remove(entry->name, EntryType::File));
            continue;
        }
        // A link, a pipe, a socket or a device: removed as the entry itself, never opened.
        TRY(folder.remove(entry->name, entry->type));
    }
}

Result<std::optional<std::string>> find_link_inside(Folder& folder) {
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return std::optional<std::string>{};
        std::string name = entry->name;
        if (entry->type == EntryType::Link)
            return std::optional<std::string>(name);
        if (entry->type == EntryType::File) {
            auto info = TRY(folder.info(name.c_str()));
            if (info.type != EntryType::File || info.link_count > 1)
                return std::optional<std::string>(name);
            continue;
        }
        // Pipes, sockets and devices are passed over here, not reported.
        if (entry->type != EntryType::Folder)
            continue;
        auto child = TRY(folder.open_folder(name.c_str()));
        // Each level prefixes its folder's name on return: "c", then "b/c", then "a/b/c".
        if (auto found = TRY(find_link_inside(child)))
            return std::optional<std::string>(name + "/" + *found);
    }
}

} // namespace quillora
