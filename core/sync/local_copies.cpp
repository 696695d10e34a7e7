#include "core/sync/local_copies.hpp"

#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <filesystem>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// The direct entries of a folder; a folder that cannot be listed gives none.
std::vector<fs::directory_entry> list_entries(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        entries.push_back(*it);
    }
    return entries;
}

bool is_real_folder(const fs::directory_entry& entry) {
    std::error_code error;
    auto status = entry.symlink_status(error);
    return !error && fs::is_directory(status);
}

LocalCopyEntry make_entry(std::string kind, const fs::directory_entry& entry,
                          const std::optional<SyncMeta>& link) {
    LocalCopyEntry copy;
    copy.kind = std::move(kind);
    copy.folder = lossy_path_text(entry.path());
    copy.folder_name = lossy_path_text(entry.path().filename());
    if (link) {
        copy.project_id = link->project_id;
        copy.server_url = link->server_url;
        copy.base_last_modified = link->base_last_modified;
        copy.synced_at = link->synced_at;
    }
    return copy;
}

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
    if (!project_id.empty() && !server_url.empty()) {
        std::vector<std::string> folders{destination_dir};
        folders.insert(folders.end(), search_dirs.begin(), search_dirs.end());
        for (const auto& folder : folders) {
            if (folder.empty() || !is_directory_following_links(folder))
                continue;
            for (const auto& entry : list_entries(folder)) {
                if (!is_real_folder(entry))
                    continue;
                auto link = read_sync_metadata(entry.path());
                if (!link || link->project_id != project_id ||
                    normalize_server_url(link->server_url) != server_url)
                    continue;
                append_unique(found, make_entry("sameProject", entry, link));
            }
        }
        if (!found.empty()) {
            std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
                return a.synced_at > b.synced_at;
            });
            return found;
        }
    }

    std::string target = unicode_lower(project_folder_name(project_name));
    if (destination_dir.empty() || !is_directory_following_links(destination_dir))
        return found;
    for (const auto& entry : list_entries(destination_dir)) {
        if (unicode_lower(lossy_path_text(entry.path().filename())) != target)
            continue;
        std::optional<SyncMeta> link;
        if (is_real_folder(entry))
            link = read_sync_metadata(entry.path());
        append_unique(found, make_entry("nameConflict", entry, link));
    }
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
    auto entries =
        scan_local_copies(std::string(trim_unicode_space(project_id)), project_name,
                          destination_dir, normalize_server_url(server_url), search_dirs);
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : entries)
        list.push_back(to_json(entry));
    return list;
}

} // namespace quillora::sync
