/*
 * Reads, writes and removes the small JSON record that ties a local folder to a web project. The
 * reader and the writer work on a folder the caller has opened; the two commands open it through
 * open_sync_root and then stay on that handle. Reading treats an unusable record as no link, while
 * writing and removing report their errors. to_json gives both the stored form and the command's
 * reply, and parse_link is its counterpart, so their keys must change together.
 */
#include "core/sync/sync_link.hpp"

#include "core/sync/sync_json.hpp"
#include "core/sync/sync_root.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_operations.hpp"

namespace quillora::sync {

namespace {

constexpr std::uint64_t k_max_link_file_bytes = 64 * 1024;

std::optional<SyncMeta> parse_link(std::string_view text) {
    auto parsed = parse_strict_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& object = *parsed;
    // Points into `parsed` instead of copying, so the result must be used while `parsed` lives.
    // Null stands for a missing key and for a value that is not a string.
    auto text_field = [&](const char* key) -> const std::string* {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string())
            return nullptr;
        return found->get_ptr<const std::string*>();
    };
    const std::string* server_url = text_field("serverUrl");
    const std::string* project_id = text_field("projectId");
    const std::string* name = text_field("name");
    auto base = object.find("baseLastModified");
    auto synced = object.find("syncedAt");
    if (!server_url || !project_id || !name || base == object.end() || synced == object.end())
        return std::nullopt;
    // The base may be negative and the sync time may not: -1 is taken for the first but makes the
    // whole record unreadable for the second.
    auto base_value = json_to_i64(*base);
    auto synced_value = json_to_u64(*synced);
    if (!base_value || !synced_value)
        return std::nullopt;
    return SyncMeta{*server_url, *project_id, *name, *base_value, *synced_value};
}

} // namespace

OrderedJson to_json(const SyncMeta& meta) {
    OrderedJson json = OrderedJson::object();
    json["serverUrl"] = meta.server_url;
    json["projectId"] = meta.project_id;
    json["name"] = meta.name;
    json["baseLastModified"] = meta.base_last_modified;
    json["syncedAt"] = meta.synced_at;
    return json;
}

std::optional<SyncMeta> read_sync_metadata(const Folder& folder) {
    // NoWait matters when a pipe has the link file's name: an ordinary open for reading would hang
    // until something opened it for writing.
    auto file = folder.open_file(k_link_file_name, OpenOptions{Access::Read, Creation::OpenExisting,
                                                               Links::NoFollow, Blocking::NoWait});
    if (!file)
        return std::nullopt;
    // Asked of the opened file, not of its name, so the type and size belong to the very file that
    // is read below.
    auto info = file->info();
    if (!info || info->type != EntryType::File || info->size > k_max_link_file_bytes)
        return std::nullopt;
    std::string text;
    // The size is tested again because the file may have grown since info was asked. Exactly 65536
    // bytes still pass.
    if (!file->read_to_end(text) || text.size() > k_max_link_file_bytes)
        return std::nullopt;
    return parse_link(text);
}

SyncStatus write_sync_metadata(const Folder& folder, const SyncMeta& meta) {
    auto text = to_stored_json(to_json(meta));
    if (!text)
        return sync_error_io("failed to encode sync metadata: " + text.error());
    if (auto written = write_file_atomic_in(folder, k_link_file_name, *text); !written)
        return sync_error_io("failed to write sync metadata: " + written.error());
    return {};
}

SyncResult<OrderedJson> sync_meta_command(const std::string& project_root) {
    // A link at the folder's path is refused as every other sync command refuses it; a folder
    // that is missing or cannot be opened has no link.
    auto folder = open_sync_root(
        project_root, [](const std::string& error) { return sync_error_io(error).error(); });
    if (!folder) {
        // The refusal of a link is told from other failures by comparing with a freshly built
        // linked_root_error, so open_sync_root must go on building it from the same text.
        if (folder.error() == linked_root_error(project_root))
            return std::unexpected(folder.error());
        return OrderedJson(nullptr);
    }
    auto meta = read_sync_metadata(*folder);
    return meta ? to_json(*meta) : OrderedJson(nullptr);
}

SyncResult<bool> unlink_project_command(const std::string& project_root) {
    std::filesystem::path root(project_root);
    // Follows links so that a link to a folder gets past this test and meets open_sync_root's own
    // refusal, not "project folder not found".
    if (!is_directory_following_links(root))
        return sync_error_io("project folder not found: " + project_root);
    auto failed = [](const std::string& error) {
        return sync_error_io(std::string("failed to remove ") + k_link_file_name + ": " + error);
    };
    auto folder = open_sync_root(project_root,
                                 [&](const std::string& error) { return failed(error).error(); });
    if (!folder)
        return std::unexpected(folder.error());
    // No information counts as no link file, so unlinking twice gives true and then false.
    auto info = folder->info(k_link_file_name);
    if (!info)
        return false;
    // A folder under the link file's name is refused before the removal is tried; an entry of
    // another type is removed as the type found here.
    if (info->type == EntryType::Folder)
        return failed("Is a directory (os error 21)");
    if (auto removed = folder->remove(k_link_file_name, info->type); !removed)
        return failed(removed.error());
    return true;
}

} // namespace quillora::sync
