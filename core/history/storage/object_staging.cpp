/*
 * Keeps, for each thread, the list of object stagings under way, and makes and removes their
 * folders inside the objects folder. begin_object_staging only notes the folder's identity;
 * object_staging_folder creates the staging folder when first asked for it, and end_object_staging
 * removes it with its entry. Another thread takes part by adopting a copy of the list.
 */
#include "core/history/storage/object_staging.hpp"

#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

std::vector<ObjectStaging>& stagings() {
    thread_local std::vector<ObjectStaging> list;
    return list;
}

// Removes every entry of the open folder `folder`; folders `depth` levels down are emptied and
// removed, never entered through a link.
Status empty_folder(Folder& folder, int depth) {
    // The entries are listed in full before the first is removed, so removals cannot disturb the
    // listing.
    auto entries = TRY(folder.rest());
    for (const auto& [name, type] : entries) {
        if (type == EntryType::Folder && depth > 0) {
            auto inner = TRY(folder.open_folder_if_real(name.c_str()));
            if (inner)
                TRY(empty_folder(*inner, depth - 1));
        }
        // Called with depth 1, "ab/cd" goes by emptying "ab" at depth 0 and then removing it. A
        // link is removed as a file, leaving its target alone.
        TRY(folder.remove(name.c_str(),
                          type == EntryType::Folder ? EntryType::Folder : EntryType::File));
    }
    return {};
}

} // namespace

std::string object_staging_name(std::string_view uuid) {
    return "quillora-objects-" + std::string(uuid);
}

Status begin_object_staging(const fs::path& objects, const std::string& uuid) {
    // A second begin with the same uuid changes nothing, even for another objects folder.
    for (const auto& staging : stagings())
        if (staging.uuid == uuid)
            return {};
    auto info = TRY(file_info(objects, Links::Follow));
    stagings().push_back(ObjectStaging{uuid, info.identity(), objects});
    return {};
}

void end_object_staging(const std::string& uuid) {
    auto& list = stagings();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->uuid != uuid)
            continue;
        // Made by whichever thread of the step wrote first, if any.
        if (auto objects = Folder::open(it->reached, Links::Follow))
            (void)remove_object_staging(*objects, object_staging_name(uuid));
        // The entry goes even when its folder could not be removed. Erasing invalidates `it`,
        // hence the return.
        list.erase(it);
        return;
    }
}

Result<std::optional<fs::path>> object_staging_folder(const FileIdentity& objects,
                                                      const fs::path& reached) {
    for (const auto& staging : stagings()) {
        // Compared by identity, so another path to the same folder still finds its staging.
        if (staging.objects != objects)
            continue;
        auto name = object_staging_name(staging.uuid);
        auto folder = TRY(Folder::open(reached, Links::Follow));
        (void)TRY(folder.create_folder(name.c_str()));
        // Ours only while it is a folder of its own, not a link put in its place.
        auto inner = TRY(folder.open_folder_if_real(name.c_str()));
        if (!inner)
            return failure((reached / name).string() + " is not a folder");
        return std::optional<fs::path>(reached / name);
    }
    // No staging for this folder is a success with no value, not an error.
    return std::optional<fs::path>();
}

std::vector<ObjectStaging> current_object_stagings() {
    return stagings();
}

AdoptedObjectStagings::AdoptedObjectStagings(const std::vector<ObjectStaging>& adopted) {
    auto& list = stagings();
    for (const auto& staging : adopted) {
        bool known = false;
        for (const auto& own : list)
            known = known || own.uuid == staging.uuid;
        if (known)
            continue;
        list.push_back(staging);
        // Only uuids added here are noted: a thread holding "a" that adopts "a" and "b" later
        // drops just "b". The list is the thread's own, so the object must be destroyed on the
        // thread that made it.
        m_adopted.push_back(staging.uuid);
    }
}

AdoptedObjectStagings::~AdoptedObjectStagings() {
    auto& list = stagings();
    for (const auto& uuid : m_adopted)
        std::erase_if(list, [&](const ObjectStaging& staging) { return staging.uuid == uuid; });
}

Status remove_object_staging(const Folder& objects, const std::string& name) {
    // A folder that was never created counts as removed.
    if (auto present = objects.info(name.c_str()); !present)
        return present.error().ends_with("(os error 2)") ? Status{} : failure(present.error());
    auto staging = TRY(objects.open_folder_if_real(name.c_str()));
    if (!staging)
        return {};
    TRY(empty_folder(*staging, 1));
    return objects.remove(name.c_str(), EntryType::Folder);
}

} // namespace quillora
