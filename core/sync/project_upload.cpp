#include "core/sync/project_upload.hpp"

#include "core/sync/packed_upload.hpp"
#include "core/sync/sync_json.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

namespace quillora::sync {

namespace {

// A member of the reply's JSON object as a signed 64-bit integer.
std::optional<std::int64_t> integer_member(const std::string& body, const char* key) {
    auto parsed = parse_reply_json(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto found = parsed->find(key);
    if (found == parsed->end())
        return std::nullopt;
    return json_to_i64(*found);
}

} // namespace

OrderedJson to_json(const SyncUploadResult& result) {
    OrderedJson json = OrderedJson::object();
    json["lastModified"] = result.last_modified;
    json["fileCount"] = result.file_count;
    json["zipBytes"] = result.zip_bytes;
    return json;
}

SyncResult<SyncUploadResult>
upload_project(std::string_view server_url, std::string_view api_key, std::string_view project_id,
               std::int64_t base_last_modified, const std::string& project_root,
               const ProgressEmitter& emitter, const ShutdownCheck& shutdown,
               const std::filesystem::path& temp_folder) {
    TRY(check_api_key(api_key));
    std::string base = normalize_server_url(server_url);
    std::string id(trim_unicode_space(project_id));
    if (base.empty() || id.empty())
        return sync_error_invalid_response("server URL or project id is empty");
    // The project folder is opened once: packing reads through it and the link file is written
    // into it, wherever its path leads meanwhile.
    std::filesystem::path root(project_root);
    auto folder = Folder::open(root);
    if (!folder && is_directory_following_links(root))
        return sync_error_io("failed to read folder " + project_root + ": " + folder.error());
    if (!folder)
        return sync_error_io("project folder not found: " + project_root);

    auto packed =
        TRY(pack_project(*folder, root, "quillora-upload-", id, emitter, shutdown, temp_folder));
    const auto& zip_path = packed.zip_path;
    auto client = build_sync_http_client(shutdown);
    if (shutdown.raised()) {
        (void)remove_file(zip_path);
        return sync_error_shutting_down();
    }
    if (!client) {
        (void)remove_file(zip_path);
        return std::unexpected(client.error());
    }
    auto request = client->request(
        "POST", base + "/api/sync/project/" + http::encode_path_segment(id) + "/upload", api_key);
    request.headers.emplace_back("X-Base-LastModified", std::to_string(base_last_modified));
    request.parts.push_back(zip_part(packed, emitter));
    auto reply = exchange(std::move(request));
    (void)remove_file(zip_path);
    if (ended_by_shutdown(reply))
        return sync_error_shutting_down();
    if (!reply.reply_started)
        return sync_error_network("upload failed: " + reply.failure->message);

    ServerReply server = read_server_reply(reply);
    std::uint64_t zip_bytes = packed.zip->size();
    switch (server.status) {
    case 200: {
        auto stamp = integer_member(server.body, "lastModified");
        if (!stamp)
            return sync_error_invalid_response("upload response is missing lastModified");
        auto previous = read_sync_metadata(*folder);
        SyncMeta link{base, id, previous ? previous->name : id, *stamp, now_millis()};
        TRY(write_sync_metadata(*folder, link));
        emit_sync_progress(emitter, "done", zip_bytes, zip_bytes);
        return SyncUploadResult{*stamp, packed.file_count, zip_bytes};
    }
    case 400:
    case 413:
        return sync_error_http(static_cast<std::uint16_t>(server.status),
                               server.message.value_or("server rejected the upload (" +
                                                       std::to_string(server.status) + ")"));
    case 401:
        return invalid_key_failure();
    case 403:
        return sync_error_http(403, "no write access to this project");
    case 404:
        return sync_error_http(404, "project not found on the server");
    case 409: {
        auto current = integer_member(server.body, "currentLastModified");
        if (!current)
            return sync_error_invalid_response("conflict response is missing currentLastModified");
        return sync_error_conflict(*current,
                                   server.message.value_or("project has changed on the server"));
    }
    default:
        return sync_error_server("server returned " + std::to_string(server.status));
    }
}

} // namespace quillora::sync
