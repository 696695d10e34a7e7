/*
 * Finds local folders that belong to a web project, or whose names would collide with it, by
 * looking one level deep. A folder is opened once; its listing and the link files of its
 * sub-folders are read through that same opening, while paths serve for comparing names and
 * reporting. The scan has two passes: the first looks for sub-folders whose link file names the
 * project and server, and only when it finds none does the second compare entry names in the
 * destination. The command function normalises its input, runs the scan and turns the records into
 * JSON.
 */
#include "core/sync/local_copies.hpp"

#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <filesystem>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// One folder given by path (links on the way and at its end followed: it holds projects, it is
// none), opened once and listed through that opening.
struct ListedFolder {
    fs::path path;
    // Unset when the folder could not be opened. The entries are empty as well then, so loops over
    // them never reach link_of, which dereferences this without a check.
    std::optional<Folder> folder;
    std::vector<std::pair<std::string, EntryType>> entries;
};

// The direct entries of a folder with their own types (a link is a link); a folder that cannot
// be opened or listed gives none.
ListedFolder list_entries(const std::string& path) {
    ListedFolder listed{fs::path(path), std::nullopt, {}};
    if (path.empty())
        return listed;
    auto opened = Folder::open(listed.path);
    if (!opened)
        return listed;
    // A failed read ends the loop just as the end of the listing does, and the entries gathered up
    // to then are kept.
    for (;;) {
        auto entry = opened->next();
        if (!entry || !*entry)
            break;
        listed.entries.emplace_back((*entry)->name, (*entry)->type);
    }
    // Handed over only now, because the loop above lists through this same opening.
    listed.folder.emplace(std::move(*opened));
    sync_step("local-copies-listed");
    return listed;
}

// The link of the sub-folder `name` of the listed folder, entered through the folder that listed
// it: an entry that is (now) a link or no folder has none, and a link file that is a link is
// never followed.
std::optional<SyncMeta> link_of(const ListedFolder& listed, const std::string& name) {
    auto child = listed.folder->open_folder_if_real(name.c_str());
    if (!child || !*child)
        return std::nullopt;
    return read_sync_metadata(**child);
}

LocalCopyEntry make_entry(std::string kind, const fs::path& path,
                          const std::optional<SyncMeta>& link) {
    // Without a link the id and URL stay unset and both stamps stay 0, so the entry sorts behind
    // those with a later sync.
    LocalCopyEntry copy;
    copy.kind = std::move(kind);
    copy.folder = lossy_path_text(path);
    copy.folder_name = lossy_path_text(path.filename());
    if (link) {
        copy.project_id = link->project_id;
        copy.server_url = link->server_url;
        copy.base_last_modified = link->base_last_modified;
        copy.synced_at = link->synced_at;
    }
    return copy;
}

// Compares the folder text, so a folder met twice, for example because the destination is also
// among the search folders, is listed once and the first find stays.
void append_unique(std::vector<LocalCopyEntry>& list, LocalCopyEntry entry) {
    for (const auto& existing : list)
        if (existing.folder == entry.folder)
            return;
    list.push_back(std::move(entry));
}

} // namespace

OrderedJson to_json(const LocalCopyEntry& entry) {
    OrderedJson json = OrderedJson::object();
    json["kind"] = entry.kind;
    json["folder"] = entry.folder;
    json["folderName"] = entry.folder_name;
    // The id and URL are left out of the object when unset, while the two stamps are written even
    // when they are 0.
    if (entry.project_id)
        json["projectId"] = *entry.project_id;
    if (entry.server_url)
        json["serverUrl"] = *entry.server_url;
    json["baseLastModified"] = entry.base_last_modified;
    json["syncedAt"] = entry.synced_at;
    return json;
}

std::vector<LocalCopyEntry> scan_local_copies(const std::string& project_id,
                                              const std::string& project_name,
                                              const std::string& destination_dir,
                                              const std::string& server_url,
                                              const std::vector<std::string>& search_dirs) {
    std::vector<LocalCopyEntry> found;
    // Without an id or a server URL nothing can be matched by link, so such a call goes straight
    // to the name comparison.
    if (!project_id.empty() && !server_url.empty()) {
        // The destination comes first, so its copies precede those of the search folders when sync
        // times are equal.
        std::vector<std::string> folders{destination_dir};
        folders.insert(folders.end(), search_dirs.begin(), search_dirs.end());
        for (const auto& folder : folders) {
            auto listed = list_entries(folder);
            for (const auto& [name, type] : listed.entries) {
                if (type != EntryType::Folder)
                    continue;
                auto link = link_of(listed, name);
                // Only the stored URL is normalised here. The caller must pass `server_url`
                // already normalised, as find_local_copies_command does, or a linked copy would be
                // missed.
                if (!link || link->project_id != project_id ||
                    normalize_server_url(link->server_url) != server_url)
                    continue;
                append_unique(found, make_entry("sameProject", listed.path / name, link));
            }
        }
        if (!found.empty()) {
            // Being stable, the sort keeps the order of discovery for equal times: stamps 50, 90,
            // 50 become 90 followed by the two 50s as they were found.
            std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
                return a.synced_at > b.synced_at;
            });
            return found;
        }
    }

    // Both sides are lowered before comparing: if the project's folder name is "Thesis", an entry
    // "THESIS" is a conflict.
    std::string target = unicode_lower(project_folder_name(project_name));
    auto listed = list_entries(destination_dir);
    for (const auto& [name, type] : listed.entries) {
        auto path = listed.path / name;
        if (unicode_lower(lossy_path_text(path.filename())) != target)
            continue;
        // Files and links with the name are reported too, as they occupy it; only a real folder is
        // asked for link details.
        std::optional<SyncMeta> link;
        if (type == EntryType::Folder)
            link = link_of(listed, name);
        append_unique(found, make_entry("nameConflict", path, link));
    }
    // The latest sync comes first and equal stamps fall back to the folder text, so two unlinked
    // entries "Notes" and "notes" (both 0) come out in that order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        bool a_same = a.kind == "sameProject", b_same = b.kind == "sameProject";
        if (a_same != b_same)
            return a_same;
        if (a.synced_at != b.synced_at)
            return a.synced_at > b.synced_at;
        return a.folder < b.folder;
    });
    return found;
}

OrderedJson find_local_copies_command(const std::string& server_url, const std::string& project_id,
                                      const std::string& project_name,
                                      const std::string& destination_dir,
                                      const std::vector<std::string>& search_dirs) {
    // An id made up only of spaces becomes empty here and so leads to the name comparison.
    auto entries =
        scan_local_copies(std::string(trim_unicode_space(project_id)), project_name,
                          destination_dir, normalize_server_url(server_url), search_dirs);
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : entries)
        list.push_back(to_json(entry));
    return list;
}

} // namespace quillora::sync
