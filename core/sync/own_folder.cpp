/*
 * Remembers the identity of a folder it has just created and compares it with what later stands
 * under that name, so a tree is removed only while it is still that folder.
 */
#include "core/sync/own_folder.hpp"

#include "platform/fs/remove_tree.hpp"

namespace quillora::sync {

Result<std::optional<OwnFolder>> OwnFolder::make(const Folder& parent, const std::string& name) {
    if (!TRY(parent.create_folder(name.c_str())))
        return std::optional<OwnFolder>();
    // The identity is read from the opening, not looked up by name again, so the two describe the
    // same folder.
    auto folder = TRY(parent.open_folder(name.c_str()));
    auto identity = TRY(folder.identity());
    return std::optional<OwnFolder>(OwnFolder{name, std::move(folder), identity});
}

bool OwnFolder::in_place(const Folder& parent) const {
    auto info = parent.info(name.c_str());
    return info && info->type == EntryType::Folder && info->identity() == identity;
}

void OwnFolder::remove_quietly(const Folder& parent) const {
    (void)remove(parent, name);
}

Status OwnFolder::remove(const Folder& parent, const std::string& shown) const {
    // An entry whose info cannot be had counts as nothing to remove, hence success.
    auto info = parent.info(name.c_str());
    if (!info)
        return {};
    if (info->type == EntryType::Link)
        return parent.remove(name.c_str(), EntryType::Link);
    if (info->type == EntryType::Folder && info->identity() == identity)
        return remove_tree_in(parent, name, identity, shown);
    return {};
}

} // namespace quillora::sync
